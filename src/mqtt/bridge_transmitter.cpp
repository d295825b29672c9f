// The bridge's side of the transmitter part: the settings, the log and the entities.
#include "mqtt/bridge_transmitter.h"

#include <algorithm>

#include "mqtt/bridge_log.h"
#include "mqtt/mqtt_topics.h"

namespace {

std::vector<house_name> house_names(const std::vector<house_entry> &entries)
{
    std::vector<house_name> names;
    for (const house_entry &e : entries) {
        names.push_back({ e.name, e.definition, {}, e.line });
        for (const X10WORD &u : e.units)
            names.back().units.push_back(entity_id(word_address(u)));
    }
    return names;
}

// Whether text is text: UTF-8 without control characters (a tab aside).
bool is_text(const std::string &text)
{
    return valid_utf8(text.data(), text.size()) &&
           std::none_of(text.begin(), text.end(), [](char c) { return (c > 0 && c < ' ' && c != '\t') || c == 0x7F; });
}

// A house.def is taken only when it is text (another file named so, binary junk, would make names of
// its bytes) and its names make entities.
bool names_make_entities(void *, const std::vector<house_entry> &names, const std::string &file, std::string *error)
{
    for (const house_entry &n : names)
        if (!is_text(n.name) || !is_text(n.definition)) {
            *error = file + ":" + std::to_string(n.line) + ": not text: a house.def holds lines of names and units";
            return false;
        }
    std::vector<entity> entities;
    return make_entities(house_names(names), file, &entities, error);
}

}  // namespace

transmitter_settings bridge_transmitter_settings(const bridge_settings &s, const run_settings &run, bridge_log *log)
{
    transmitter_settings t;
    t.com = s.com;
    t.run = run;
    t.housefile = s.housefile;
    t.log = log_hook(log);
    t.check_names = names_make_entities;
    return t;
}

std::vector<entity> transmitter_entities(transmitter *t)
{
    std::vector<entity> entities;
    std::string ignored;
    make_entities(house_names(transmitter_names(t)), transmitter_housefile(t), &entities, &ignored);
    return entities;
}

std::string word_meaning(const sent_word &w)
{
    return word_address(w.what) + " " + Commands[w.what.command].text;
}
