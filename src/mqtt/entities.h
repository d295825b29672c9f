// The bridge's entities: the names of house.def and the units they list, each with an id that is a
// function of its name alone, and the commands and states that follow from what a name holds.
#ifndef KELVANE_MQTT_ENTITIES_H
#define KELVANE_MQTT_ENTITIES_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "x10.h"

// A name of house.def as the transmitter reads it: the units it switches, in the order the command
// line sends them, each once, and the line it stands on.
struct house_name {
    std::string name;
    std::string definition;             // the unit list as house.def writes it
    std::vector<std::string> units;     // unit ids: "a1", "p16"
    int line;
};

// A name of house.def or a single unit (a1 ... p16) that the bridge offers.
struct entity {
    std::string id;                     // entity_id of the name; the unit in lower case
    std::string name;                   // as house.def writes it; the unit as A1
    bool unit;                          // a single unit, which a name of house.def lists
    std::vector<std::string> units;     // a name's units, as house_name has them; a unit: none
};

// The entities of the names of file: the names in their order, then the units they list, in the order
// they first come. False and *error, naming both lines, for two names that would have one id; for a
// name that is a unit's or a house's address (a1 ... p16, a*, in any case), which would take that unit
// over; and for the name "bridge", whose topics are the bridge's own.
bool make_entities(const std::vector<house_name> &names, const std::string &file, std::vector<entity> *entities,
                   std::string *error);

// The unit lists and commands that send command, one that acts on the units of its house addressed
// last (as DIM and BRIGHT do), to what e switches, read as units: each unit addressed by its ON word
// before the house's word, as a module dims only when it was the last addressed in its house; a house
// whose sixteen units a name lists is sent the house's word alone, once, for all of them.
std::vector<std::string> dim_args(const entity &e, const std::string &command);

// The unit lists and commands of a set message with command (its row c, as the payload named it) for
// e, and in *units_only whether they are read as units alone: by dim_args where the row addresses its
// units first, else e and the command as they are.
std::vector<std::string> set_args(const entity &e, const CMDS &c, const std::string &command, bool *units_only);

// The states that the words sent leave, by unit id: each word's row's state, on the unit the word
// addresses or on every unit of its house where the row acts on the whole house; a row without a
// state leaves none, and so does a word that no row gives.
std::map<std::string, std::string> word_states(const std::vector<uint16_t> &words);

// The states of the names that hold a unit of changed, by id: ON while any of its units is ON in
// states, else OFF.
std::map<std::string, std::string> name_states(const std::vector<entity> &entities,
                                               const std::map<std::string, std::string> &states,
                                               const std::map<std::string, std::string> &changed);

#endif
