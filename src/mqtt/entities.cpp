// The bridge's entities, made from house.def's names.
#include "mqtt/entities.h"

#include <ctype.h>
#include <strings.h>

#include <algorithm>

#include "mqtt/mqtt_topics.h"

namespace {

// The unit or house that text addresses as the interpreter reads it ("A1", "a01", "p16", "B*"), in
// upper case; empty when text is no single address.
std::string address_of(const std::string &text)
{
    if (text.size() < 2)
        return "";
    char house = (char)toupper((unsigned char)text[0]);
    if (house < 'A' || house > 'P')
        return "";
    if (text.size() == 2 && text[1] == '*')
        return std::string(1, house) + "*";
    int unit = 0;
    for (size_t i = 1; i < text.size(); i++) {
        if (!isdigit((unsigned char)text[i]))
            return "";
        // Capped at 17, one past the last unit, so that a long run of digits cannot overflow: once
        // reached, 17 stays 17, and the range check below refuses it. Leading zeros fall away:
        // "a01" goes 0, then 1, and gives "A1".
        unit = std::min(unit * 10 + (text[i] - '0'), 17);
    }
    return unit >= 1 && unit <= 16 ? std::string(1, house) + std::to_string(unit) : "";
}

// Whether a unit list holds word, in any case, as one of its words between blanks: where the
// interpreter reads a name.
bool names_word(const std::string &list, const std::string &word)
{
    // Two blanks in a row, or an empty list, give an empty word, which matches no address. When no
    // blank is left, end is the list's size, and at then passes it and ends the loop.
    for (size_t at = 0; at <= list.size();) {
        size_t end = std::min(list.find(' ', at), list.size());
        if (strcasecmp(list.substr(at, end - at).c_str(), word.c_str()) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

std::string where(const std::string &file, int line)
{
    return file + ":" + std::to_string(line) + ": ";
}

}  // namespace

bool make_entities(const std::vector<house_name> &names, const std::string &file, std::vector<entity> *entities,
                   std::string *error)
{
    std::vector<entity> made, units;
    for (const house_name &n : names) {
        std::string id = entity_id(n.name), address = address_of(n.name);
        if (!address.empty()) {
            *error = where(file, n.line) + "the name \"" + n.name + "\" is the address of " +
                     (address.back() == '*' ? "house " + address.substr(0, 1) : "unit " + address) +
                     ", which it would take over; give it another name";
            for (const house_name &other : names)
                if (&other != &n && names_word(other.definition, n.name)) {
                    *error += " (line " + std::to_string(other.line) + ", \"" + other.name + "\", names it)";
                    break;
                }
            return false;
        }
        // The id is compared, not the name, so every spelling that entity_id turns into "bridge"
        // is refused.
        if (id == "bridge") {
            *error = where(file, n.line) + "the name \"" + n.name + "\" would have the topics of the bridge "
                                                                       "itself; give it another name";
            return false;
        }
        // made holds names alone until the loop is over, the units being gathered apart, so this
        // compares names only with the names before them.
        for (const entity &e : made)
            if (e.id == id) {
                int first = 0;
                for (const house_name &other : names)
                    if (other.name == e.name)
                        first = other.line;
                *error = where(file, n.line) + "the names \"" + n.name + "\" and \"" + e.name + "\" (line " +
                         std::to_string(first) + ") would have one entity id, " + id + "; rename one of them";
                return false;
            }
        made.push_back({ id, n.name, false, n.units });
        // A unit that several names list becomes one entity, at the place where it first comes;
        // "a1" gets the id a1 and the name A1.
        for (const std::string &u : n.units)
            if (std::none_of(units.begin(), units.end(), [&](const entity &e) { return e.id == u; }))
                units.push_back({ u, std::string(1, (char)toupper((unsigned char)u[0])) + u.substr(1), true, {} });
    }
    // The caller's vector is written only here, so a refusal leaves it as it was.
    made.insert(made.end(), units.begin(), units.end());
    *entities = std::move(made);
    return true;
}

std::vector<std::string> dim_args(const entity &e, const std::string &command)
{
    if (e.unit)
        return { e.id, "on", e.id, command };
    std::vector<std::string> args;
    std::string houses_dimmed;
    for (const std::string &u : e.units) {
        char house = u[0];
        // Counting to 16 finds a whole house only because a name's units hold each unit once. With
        // a1 to a16 and b3, DIM gives "a* DIM" at a1, nothing more for a2 to a16, then "b3 on b3
        // DIM".
        bool whole =
            std::count_if(e.units.begin(), e.units.end(), [&](const std::string &v) { return v[0] == house; }) == 16;
        if (!whole)
            args.insert(args.end(), { u, "on", u, command });
        else if (houses_dimmed.find(house) == std::string::npos)
            args.insert(args.end(), { std::string(1, house) + "*", command });
        if (whole)
            houses_dimmed += house;
    }
    return args;
}

std::vector<std::string> set_args(const entity &e, const CMDS &c, const std::string &command, bool *units_only)
{
    *units_only = c.addressfirst || e.unit;
    // dim_args gives addresses even for a name, hence units_only is true here. Otherwise a name
    // goes out as itself, to be looked up as a name: "Lamp ON", with units_only false.
    if (c.addressfirst)
        return dim_args(e, command);
    return { e.unit ? e.id : e.name, command };
}

std::map<std::string, std::string> word_states(const std::vector<uint16_t> &words)
{
    std::map<std::string, std::string> states;
    // The words are taken in the order sent, so a later one overwrites the state an earlier one
    // left on the same unit.
    for (uint16_t w : words) {
        X10WORD got;
        // got and its row are looked at only once the word has decoded.
        if (!DecodeWord(w, &got) || !Commands[got.command].state)
            continue;
        std::string house(1, (char)('a' + got.house));
        if (Commands[got.command].wholehouse)
            for (int u = 1; u <= MAXUNITCODE; u++)
                states[house + std::to_string(u)] = Commands[got.command].state;
        else if (got.unit >= 0)
            states[house + std::to_string(got.unit + 1)] = Commands[got.command].state;
    }
    return states;
}

std::map<std::string, std::string> name_states(const std::vector<entity> &entities,
                                               const std::map<std::string, std::string> &states,
                                               const std::map<std::string, std::string> &changed)
{
    std::map<std::string, std::string> names;
    for (const entity &e : entities) {
        // Only the keys of changed are read; the values come from states, which must therefore
        // hold the changes already.
        auto holds = [&](const std::string &u) { return changed.count(u) > 0; };
        if (e.unit || std::none_of(e.units.begin(), e.units.end(), holds))
            continue;
        // A unit missing from states counts as not ON. When a1 goes OFF while a2 is still ON, a
        // name holding both stays ON.
        bool on = std::any_of(e.units.begin(), e.units.end(), [&](const std::string &u) {
            auto s = states.find(u);
            return s != states.end() && s->second == "ON";
        });
        names[e.id] = on ? "ON" : "OFF";
    }
    return names;
}
