#include <gtest/gtest.h>

#include "settings/config.h"

namespace {

// Both numbers are the largest of their width, 32 and 64 bits. A double would round the sequence
// number up to 18446744073709551616, so it has to be written as an integer. The empty lists,
// our_server and the state are left out of the text, whereas has_prev is written even when false
// and seq comes last.
TEST(EncodeConfig, WritesTheFileFormByteForByte) {
  Config config{"win-0123456789abcdef01234567", 4294967295u, "10.0.0.9:80", false, "Germany \u00b7 Berlin"};
  config.Seq = 18446744073709551615u;
  EXPECT_EQ(encodeConfig(config),
            "{\n"
            "  \"install_id\": \"win-0123456789abcdef01234567\",\n"
            "  \"prev_enable\": 4294967295,\n"
            "  \"prev_server\": \"10.0.0.9:80\",\n"
            "  \"has_prev\": false,\n"
            "  \"connected\": \"Germany \u00b7 Berlin\",\n"
            "  \"seq\": 18446744073709551615\n"
            "}");
}

TEST(EncodeConfig, EscapesMarkupAndLineSeparators) {
  struct Case {
    const char* name;
    std::string label;
    std::string written;
  } cases[] = {
      {"ampersand", "Trinidad & Tobago", R"("Trinidad \u0026 Tobago")"},
      {"markup", "<b>x</b>", R"("\u003cb\u003ex\u003c/b\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"quote, backslash, control", "\"\\\n\x01", R"("\"\\\n\u0001")"},
      {"other non-ASCII as UTF-8", "Z\u00fcrich \U0001F1E8\U0001F1ED", "\"Z\u00fcrich \U0001F1E8\U0001F1ED\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = encodeConfig(Config{.Connected = c.label});
    // The comma and line break mark the end of the value, so extra text after it would fail. They
    // are there because seq follows the label.
    EXPECT_NE(text.find("\"connected\": " + c.written + ",\n"), std::string::npos) << text;
    Config back;
    ASSERT_TRUE(decodeConfig(text, back));
    EXPECT_EQ(back.Connected, c.label);
  }
}

TEST(EncodeConfig, RoundTripsEveryField) {
  Config config{"win-ffffffffffffffffffffffff", 7, "socks=1.2.3.4:1080;http=5.6.7.8:80", true, "A & B \u00b7 <C>"};
  config.State = Life::Switching;
  config.FormerServer = "10.0.0.6:82";
  config.Since = 1798675200123;
  config.Seq = 9;
  Config back;
  ASSERT_TRUE(decodeConfig(encodeConfig(config), back));
  EXPECT_EQ(back, config);
}

TEST(EncodeConfig, WritesTheRestOfTheSavedStateAfterTheFiveMembers) {
  Config config{"win-0123456789abcdef01234567", 1, "corp:3128", true, "Germany \u00b7 Berlin"};
  config.PrevValues = {{"ProxyServer", true, 2, std::string("%\0P\0\0\0", 6)}, {"AutoConfigURL", false}};
  config.PrevConnections = {{"", 9, "corp:3128", "<local>", "http://wpad/x.pac"}};
  config.OurServer = "10.0.0.5:81";
  config.State = Life::On;
  config.Since = 1798675200123;
  config.Seq = 3;
  EXPECT_EQ(encodeConfig(config),
            "{\n"
            "  \"install_id\": \"win-0123456789abcdef01234567\",\n"
            "  \"prev_enable\": 1,\n"
            "  \"prev_server\": \"corp:3128\",\n"
            "  \"has_prev\": true,\n"
            "  \"connected\": \"Germany \u00b7 Berlin\",\n"
            "  \"prev_values\": [\n"
            "    {\n"
            "      \"name\": \"ProxyServer\",\n"
            "      \"present\": true,\n"
            "      \"type\": 2,\n"
            "      \"data\": \"250050000000\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"AutoConfigURL\",\n"
            "      \"present\": false\n"
            "    }\n"
            "  ],\n"
            "  \"prev_connections\": [\n"
            "    {\n"
            "      \"name\": \"\",\n"
            "      \"flags\": 9,\n"
            "      \"server\": \"corp:3128\",\n"
            "      \"bypass\": \"\\u003clocal\\u003e\",\n"
            "      \"script\": \"http://wpad/x.pac\"\n"
            "    }\n"
            "  ],\n"
            "  \"our_server\": \"10.0.0.5:81\",\n"
            "  \"state\": \"on\",\n"
            "  \"seq\": 3,\n"
            "  \"since\": 1798675200123\n"
            "}");
  Config back;
  ASSERT_TRUE(decodeConfig(encodeConfig(config), back));
  EXPECT_EQ(back, config);
}

TEST(DecodeConfig, TakesTheSavedStateWholeOrTheTextIsNoRecord) {
  Config start{"win-start", 5, "start:1", true, "Start"};
  start.PrevValues = {{"ProxyEnable", true, 4, std::string("\1\0\0\0", 4)}};
  start.PrevConnections = {{"", 1, "", "", ""}};
  start.OurServer = "ours:1";
  start.State = Life::On;
  start.Seq = 2;
  auto with = [&](auto change) {
    Config config = start;
    change(config);
    return config;
  };
  struct Case {
    const char* name;
    const char* text;
    bool isRecord;
    Config expected;
  } cases[] = {
      {"an older file leaves them", R"({"prev_enable": 0, "has_prev": true})", true,
       with([](Config& c) { c.PrevEnable = 0; })},
      {"an older file's record without has_prev or a label is no switch", R"({"has_prev": false, "connected": ""})", true,
       with([](Config& c) { c.HasPrev = false, c.Connected.clear(), c.State = Life::Nothing; })},
      {"a value absent and one present",
       R"({"prev_values": [{"name": "ProxyOverride", "present": false}, {"name": "ProxyEnable", "present": true, "type": 11, "data": "01000000FFffffff"}]})",
       true, with([](Config& c) {
         c.PrevValues = {{"ProxyOverride", false}, {"ProxyEnable", true, 11, std::string("\1\0\0\0\xff\xff\xff\xff", 8)}};
       })},
      {"names in other letter case",
       R"({"Prev_Connections": [{"name": "VPN", "flags": 3, "server": "s:1", "bypass": "b", "script": ""}], "OUR_SERVER": "o:2", "State": "switching", "SEQ": 7})",
       true, with([](Config& c) {
         c.PrevConnections = {{"VPN", 3, "s:1", "b", ""}};
         c.OurServer = "o:2";
         c.State = Life::Switching;
         c.Seq = 7;
       })},
      {"every life", R"({"state": "restoring", "former_server": "f:1"})", true,
       with([](Config& c) { c.State = Life::Restoring, c.FormerServer = "f:1"; })},
      {"the values lost", R"({"state": "lost", "has_prev": false})", true,
       with([](Config& c) { c.State = Life::Lost, c.HasPrev = false; })},
      {"an empty list empties the field", R"({"prev_values": []})", true, with([](Config& c) { c.PrevValues.clear(); })},
      {"null leaves them", R"({"prev_values": null, "prev_connections": null, "our_server": null, "state": null, "seq": null})",
       true, start},
      {"one entry without its type", R"({"prev_values": [{"name": "A", "present": false}, {"name": "B", "present": true, "data": ""}]})",
       false, start},
      {"data that isn't hex", R"({"prev_values": [{"name": "B", "present": true, "type": 1, "data": "0g"}]})", false, start},
      {"data of an odd length", R"({"prev_values": [{"name": "B", "present": true, "type": 1, "data": "012"}]})", false,
       start},
      {"a type out of range", R"({"prev_values": [{"name": "B", "present": true, "type": 4294967296, "data": ""}]})",
       false, start},
      {"negative flags", R"({"prev_connections": [{"name": "", "flags": -1, "server": "", "bypass": "", "script": ""}]})",
       false, start},
      {"a connection without its script", R"({"prev_connections": [{"name": "", "flags": 1, "server": "", "bypass": ""}]})",
       false, start},
      {"a list that is an object", R"({"prev_values": {"name": "A", "present": false}})", false, start},
      {"our address that isn't text", R"({"our_server": 81})", false, start},
      // A newer program's life: what is in force decides, with the values the record holds.
      {"a life of another name", R"({"state": "connected"})", true, with([](Config& c) { c.State = Life::Switching; })},
      {"a life of another name and no switch",
       R"({"has_prev": false, "connected": "", "prev_values": [], "prev_connections": [], "our_server": "", "state": "paused"})",
       true, with([](Config& c) {
         c.HasPrev = false, c.Connected.clear(), c.State = Life::Nothing;
         c.PrevValues.clear(), c.PrevConnections.clear(), c.OurServer.clear();
       })},
      // When the connection began is for the page alone: one that doesn't fit is left at 0.
      {"when the connection began", R"({"since": 1798675200123})", true, with([](Config& c) { c.Since = 1798675200123; })},
      {"a start before 1970", R"({"since": -5})", true, with([](Config& c) { c.Since = -5; })},
      {"a start that is text", R"({"since": "1798675200123"})", true, start},
      {"a start out of range", R"({"since": 9223372036854775808})", true, start},
      {"a start that is a fraction", R"({"since": 1.5})", true, start},
      {"a life that isn't text", R"({"state": 1})", false, start},
      {"a negative sequence number", R"({"seq": -1})", false, start},
      {"a fraction for a sequence number", R"({"seq": 1.5})", false, start},
      {"a malformed entry spoils the five members too", R"({"install_id": "win-other", "prev_values": [1]})", false,
       start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = start;
    EXPECT_EQ(decodeConfig(c.text, config), c.isRecord);
    EXPECT_EQ(config, c.expected);
  }
}

// A member is chosen first and judged afterwards. The exact name wins wherever it stands; without
// one, the first spelling in other case does, with the last value given for that spelling. So
// Connected "1", CONNECTED "2", Connected "3" yields "3". If the chosen member is null or of the
// wrong type, the field keeps its value and no other spelling is tried. For prev_enable,
// 4294967295 is accepted, while 4294967296, -0 and 1.0 are skipped.
TEST(DecodeConfig, AppliesMembersByTheRules) {
  const Config start{"win-start", 5, "start:1", true, "Start"};
  struct Case {
    const char* name;
    const char* text;
    Config expected;
  } cases[] = {
      {"only install_id", R"({"install_id": "win-aaaaaaaaaaaaaaaaaaaaaaaa"})",
       {"win-aaaaaaaaaaaaaaaaaaaaaaaa", 5, "start:1", true, "Start"}},
      {"name in other letter case", R"({"Install_ID": "win-x", "PREV_ENABLE": 1, "Has_Prev": false})",
       {"win-x", 1, "start:1", false, "Start"}},
      {"exact name wins over other case", R"({"INSTALL_ID": "upper", "install_id": "exact"})",
       {"exact", 5, "start:1", true, "Start"}},
      {"first other case by position", R"({"Connected": "first", "CONNECTED": "second", "connecteD": "third"})",
       {"win-start", 5, "start:1", true, "first"}},
      {"a repeated name keeps its last value", R"({"install_id": "a", "install_id": "b", "connected": "c"})",
       {"b", 5, "start:1", true, "c"}},
      {"a repeated other case keeps its first place and last value",
       R"({"Connected": "1", "CONNECTED": "2", "Connected": "3"})", {"win-start", 5, "start:1", true, "3"}},
      {"exact null doesn't fall back to other case", R"({"Install_ID": "other", "install_id": null})", start},
      {"other case null doesn't fall back further", R"({"Connected": null, "CONNECTED": "later"})", start},
      {"a wrong type at the chosen member isn't passed over", R"({"has_prev": 1, "HAS_PREV": false})", start},
      {"nested members ignored", R"({"x": {"install_id": "nested", "y": [{"connected": "deep"}]}, "prev_enable": 2})",
       {"win-start", 2, "start:1", true, "Start"}},
      {"object and array values skipped", R"({"install_id": {"a": 1}, "connected": ["b"], "prev_server": "s:3"})",
       {"win-start", 5, "s:3", true, "Start"}},
      {"negative zero skipped", R"({"prev_enable": -0, "has_prev": false})", {"win-start", 5, "start:1", false, "Start"}},
      {"prev_enable at its largest", R"({"prev_enable": 4294967295})", {"win-start", 4294967295u, "start:1", true, "Start"}},
      {"negative prev_enable skipped", R"({"prev_enable": -1, "prev_server": "p:2"})",
       {"win-start", 5, "p:2", true, "Start"}},
      {"too large prev_enable skipped", R"({"prev_enable": 4294967296, "connected": "C"})",
       {"win-start", 5, "start:1", true, "C"}},
      {"huge prev_enable skipped", R"({"prev_enable": 100000000000000000000000})", start},
      {"fraction skipped", R"({"prev_enable": 1.5, "has_prev": false})", {"win-start", 5, "start:1", false, "Start"}},
      {"whole number written as a fraction skipped", R"({"prev_enable": 1.0})", start},
      {"wrong types skipped", R"({"install_id": 7, "prev_enable": "1", "prev_server": true, "has_prev": 1, "connected": []})",
       start},
      {"null leaves the field", R"({"install_id": null, "connected": null, "prev_server": "n:1"})",
       {"win-start", 5, "n:1", true, "Start"}},
      {"unknown members ignored", R"({"colour": "blue", "connected": ""})", {"win-start", 5, "start:1", true, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = start;
    // Skipped values don't spoil the text: every row here is a record.
    EXPECT_TRUE(decodeConfig(c.text, config));
    // Without a life of its own, the record's is an older program's: a
    // switch on while has_prev or a label says so.
    Config expected = c.expected;
    // Each row ends with has_prev or a label, so the expected life is On throughout this table.
    // The case that comes out as Nothing is in the table of the test above.
    expected.State = expected.HasPrev || !expected.Connected.empty() ? Life::On : Life::Nothing;
    EXPECT_EQ(config, expected);
  }
}

// Several texts hold a valid install_id ahead of the damage, so no field may be set before the
// whole text has been parsed. Size alone isn't damage: a whole number of 24 digits is merely
// skipped in the test above, but 1e999 fails the parse.
TEST(DecodeConfig, TextThatIsNotOneJsonObjectChangesNothing) {
  const Config start{"win-start", 5, "start:1", true, "Start"};
  const char* cases[] = {
      "",
      "{\"install_id\": \"win-new\"",           // cut off mid-save
      "{\"install_id\": \"win-new\"} {}",       // two values
      "{\"install_id\": \"win-new\",}",         // trailing comma
      "{\"install_id\": \"win-\xff\"}",         // not UTF-8
      "garbage",
      "{\"x\": [1, {\"y\": 2]}, \"install_id\": \"win-new\"}",  // damaged inside a nested value
      "{\"prev_enable\": 1e999}",                                 // a number no double holds
      "[1, 2]",                                                   // JSON that isn't an object
      "[{\"install_id\": \"in-array\"}]",                         // members inside a top-level array
      "\"install_id\"",                                           // a top-level text
      "null",
      "0",
      "true",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Config config = start;
    EXPECT_FALSE(decodeConfig(text, config));
    EXPECT_EQ(config, start);
  }
}

// The choice between spellings has to hold however far apart they stand. The exact connected comes
// after 200000 foreign members and still beats CONNECTED before it and Connected after it.
// Install_ID has no exact rival, so its value from the very start is kept.
TEST(DecodeConfig, AFileWithManyMembersIsReadByTheSameRules) {
  std::string text = "{\"Install_ID\": \"win-other-case\", \"CONNECTED\": \"first other case\"";
  for (int i = 0; i < 200000; ++i) text += ", \"member" + std::to_string(i) + "\": [" + std::to_string(i) + "]";
  text += ", \"connected\": \"Germany \u00b7 Berlin\", \"Connected\": \"later other case\", \"prev_enable\": 7}";
  Config config;
  ASSERT_TRUE(decodeConfig(text, config));
  // The text has no state and no has_prev, so On follows from the label alone. The extra
  // parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ(config, (Config{"win-other-case", 7, "", false, "Germany \u00b7 Berlin", {}, {}, "", Life::On}));
}

}  // namespace
