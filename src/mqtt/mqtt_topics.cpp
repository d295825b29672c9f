// The bridge's topic layout and payload parsing.
#include "mqtt/mqtt_topics.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "x10.h"

namespace {

const char BLANKS[] = " \t\r\n";

// Written as ranges rather than with isalnum, whose answer depends on the locale. A slash is not
// an id character, so callers that allow levels must let it through themselves.
bool is_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The whole text must match, without regard to case; blanks around it are not skipped, so callers
// trim first where they want that.
const CMDS *command_named(const std::string &text)
{
    for (const CMDS &c : Commands)
        if (strcasecmp(text.c_str(), c.text) == 0)
            return &c;
    return nullptr;
}

std::string lowered(const char *text)
{
    std::string s = text;
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

namespace {

// "ON, OFF, DIM and BRIGHT".
std::string command_list()
{
    char list[COMMANDNAMESLEN];
    CommandNames(list, toupper);
    return list;
}

std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos)
        return "";
    // For " on\n" first is 1 and the last character kept is at 2, so 2 - 1 + 1 = 2 characters
    // remain.
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

// Works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores. Different names
// can give one id: "Living Room" and "living-room" both become living_room.
std::string entity_id(const std::string &name)
{
    std::string id;
    for (char c : name) {
        char lower = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
        id += is_id_char(lower) ? lower : '_';
    }
    return id;
}

bool is_unit_id(const std::string &id)
{
    // The first digit must be 1 to 9, which refuses "a0" and "a01". A third character is taken
    // only after a 1 and only up to 6, so "a16" passes while "a17" and "a20" do not.
    if (id.size() < 2 || id.size() > 3 || id[0] < 'a' || id[0] > 'p' || id[1] < '1' || id[1] > '9')
        return false;
    return id.size() == 2 || (id[1] == '1' && id[2] >= '0' && id[2] <= '6');
}

bool valid_topic_base(const std::string &text)
{
    // A slash at either end, or two together, would make an empty level. The loop below also keeps
    // out + and #, the wildcards of MQTT subscriptions.
    if (text.empty() || text.front() == '/' || text.back() == '/' || text.find("//") != std::string::npos)
        return false;
    for (char c : text)
        if (c != '/' && !is_id_char(c))
            return false;
    return true;
}

bool valid_utf8(const char *bytes, size_t len)
{
    const unsigned char *p = (const unsigned char *)bytes, *end = p + len;
    while (p < end) {
        unsigned c = *p++;
        if (c < 0x80)
            continue;
        int more;
        unsigned min, code;
        if ((c & 0xE0) == 0xC0) {
            // min is the smallest code that needs this many bytes. A smaller result is an overlong
            // form: C0 80 decodes to 0, below 0x80, and is refused.
            more = 1, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop, which reads p[n] without looking at end; a sequence cut off
        // by the end of the bytes is malformed.
        if (end - p < more)
            return false;
        for (int n = 0; n < more; n++) {
            if ((p[n] & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
            code = code << 6 | (p[n] & 0x3F);
        }
        p += more;
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

message_kind classify_topic(const topic_layout &layout, const std::string &topic, std::string *entity)
{
    entity->clear();
    if (!layout.prefix.empty() && topic == layout.prefix + "/status")
        return MESSAGE_HA_STATUS;
    if (!layout.prefix.empty() && topic.compare(0, layout.prefix.size() + 1, layout.prefix + "/") == 0) {
        std::vector<std::string> levels;
        // Splits what follows the prefix at slashes. When no slash is left, slash becomes the
        // topic's size, so at ends one past it and the loop stops; a slash at the end still gives
        // an empty last level.
        for (size_t at = layout.prefix.size() + 1, slash; at <= topic.size(); at = slash + 1) {
            slash = std::min(topic.find('/', at), topic.size());
            levels.push_back(topic.substr(at, slash - at));
        }
        // The base goes through entity_id since it may have several levels while the node is one:
        // home/kelvane is looked for as home_kelvane.
        if (levels.size() == 4 && levels[1] == entity_id(layout.base) && levels[3] == "config")
            return MESSAGE_CONFIG;
    }
    if (topic == bridge_topic(layout, "send"))
        return MESSAGE_SEND;
    std::string start = layout.base + "/", end = "/set";
    // The size test refuses an empty id and keeps the subtraction below from wrapping. With base
    // kelvane, "kelvane//set" has 12 characters, just 8 + 4, and is refused.
    if (topic.size() <= start.size() + end.size() || topic.compare(0, start.size(), start) != 0 ||
        topic.compare(topic.size() - end.size(), end.size(), end) != 0)
        return MESSAGE_OTHER;
    std::string id = topic.substr(start.size(), topic.size() - start.size() - end.size());
    // Refuses deeper topics too, since a slash is no id character: BASE/a/b/set is MESSAGE_OTHER,
    // and *entity stays empty.
    for (char c : id)
        if (!is_id_char(c))
            return MESSAGE_OTHER;
    *entity = id;
    return MESSAGE_SET;
}

std::string set_topic(const topic_layout &layout, const std::string &entity)
{
    return layout.base + "/" + entity + "/set";
}

std::string state_topic(const topic_layout &layout, const std::string &entity)
{
    return layout.base + "/" + entity;
}

std::string bridge_topic(const topic_layout &layout, const char *what)
{
    return layout.base + "/bridge/" + what;
}

// The length is judged before payload is touched, so len may be the full length of a message of
// which only the first bytes were kept. NUL is looked for separately because it is valid UTF-8,
// yet would end a C string early.
bool check_payload(const char *payload, size_t len, std::string *error)
{
    if (len == 0)
        *error = "empty payload";
    else if (len > PAYLOAD_MAX)
        *error = "payload of " + std::to_string(len) + " bytes; at most " + std::to_string(PAYLOAD_MAX);
    else if (memchr(payload, 0, len) || !valid_utf8(payload, len))
        *error = "payload is not UTF-8 text";
    else
        return true;
    return false;
}

bool parse_set_payload(const char *payload, size_t len, std::string *command, std::string *error)
{
    if (!check_payload(payload, len, error))
        return false;
    std::string text = trimmed(std::string(payload, len));
    if (!text.empty() && text[0] == '{') {
        // With false as the last argument the parser throws nothing; bad JSON comes back as a
        // discarded value.
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            *error = "payload is not a JSON object";
            return false;
        }
        auto state = j.find("state");
        if (state == j.end() || !state->is_string()) {
            *error = "JSON payload without a \"state\" string";
            return false;
        }
        text = state->get<std::string>();
        if (text.find('\0') != std::string::npos) {
            *error = "JSON payload with a NUL in its \"state\"";
            return false;
        }
    }
    // A plain payload was trimmed above, but the text of "state" was not, so " on " is taken as a
    // payload and refused inside JSON.
    const CMDS *c = command_named(text);
    if (!c) {
        *error = "unknown command; the commands are " + command_list();
        return false;
    }
    *command = lowered(c->text);
    return true;
}

bool parse_send_payload(const char *payload, size_t len, std::vector<std::string> *args, std::string *error)
{
    args->clear();
    if (!check_payload(payload, len, error))
        return false;
    std::string text(payload, len);
    // After the last word at is npos, from which the search finds nothing, and the loop ends.
    for (size_t at = text.find_first_not_of(BLANKS); at != std::string::npos;
         at = text.find_first_not_of(BLANKS, at)) {
        size_t end = text.find_first_of(BLANKS, at);
        args->push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    // Only the count is checked, not whether the words are units or commands. "a1 on b2" gives
    // three words, and the message names b2, the list left without its command.
    if (args->empty())
        *error = "no unit lists and commands";
    else if (args->size() % 2)
        *error = "unit list \"" + args->back() + "\" without a command";
    else
        return true;
    return false;
}
