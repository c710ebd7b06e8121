// The small account that tests against a real wa-sim start from: the user
// Sam, the contact Ana, the group "Climbing crew" with both of them, and a
// history of Ana's chat and the group's (archived, an image with a
// reaction). Each suite adds the contacts, groups and chats its own cases
// need (header-only).
#pragma once

#include <string>
#include <string_view>

namespace ferrylink::testing {

// The scenario as wa-sim reads it (--scenario). Each argument is a list of
// further JSON objects, each preceded by a comma, appended to the list of
// its name; "" adds none.
inline std::string SmallAccountScenario(std::string_view contacts, std::string_view groups, std::string_view chats) {
  std::string out = R"json({
  "account": {"jid": "15550100000@s.whatsapp.net", "lid": "100000000000001@lid", "push_name": "Sam"},
  "contacts": [
    {"jid": "15550100001@s.whatsapp.net", "lid": "200000000000001@lid", "full_name": "Ana Costa",
     "first_name": "Ana", "push_name": "Ana"})json";
  out += contacts;
  out += R"json(
  ],
  "groups": [
    {"jid": "120363000000000001@g.us", "name": "Climbing crew",
     "participants": ["15550100000@s.whatsapp.net", "15550100001@s.whatsapp.net", "15550100002@s.whatsapp.net"]})json";
  out += groups;
  out += R"json(
  ],
  "chats": [
    {"id": "15550100001@s.whatsapp.net", "lid_jid": "200000000000001@lid", "messages": [
      {"id": "A1", "time": "2024-05-01T09:00:00Z", "text": "hi", "push_name": "Ana"},
      {"id": "A2", "from_me": true, "time": "2024-05-01T09:01:00Z", "text": "hello"}
    ]},
    {"id": "120363000000000001@g.us", "archived": true, "messages": [
      {"id": "G1", "sender": "15550100002@s.whatsapp.net", "time": "2024-05-01T10:00:00Z",
       "message": {"image_message": {"caption": "summit"}},
       "reactions": [{"id": "R1", "sender": "15550100001@s.whatsapp.net", "text": "+1", "time": 1714557700000}]}
    ]})json";
  out += chats;
  out += R"json(
  ]
})json";
  return out;
}

}  // namespace ferrylink::testing
