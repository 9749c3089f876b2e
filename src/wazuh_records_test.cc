/*
 * Table-driven tests fix the exact bytes the three encoders write and the rules the two decoders
 * follow when they accept, fill in or reject a body. Each test walks a table of cases in a loop
 * and streams the case name into every assertion, so a failing row names itself. Decoded agents
 * are flattened into a tuple, so one comparison checks all seven fields and prints them when they
 * differ. The failure tables check only that no value comes back, not the error text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "wazuh.h"

namespace lumivar {
namespace {

TEST(EncodeRegisterPayloadTest, MembersInOrderWithoutWhiteSpace) {
  // The positional payload initialisers follow the member order the expected JSON shows: hardware
  // id, kestrow, friendly name, hosting type, os, sid.
  struct Case {
    std::string_view name;
    RegisterPayload payload;
    std::string_view json;
  } cases[] = {
      {"empty record",
       {},
       R"({"hardware_id":"","kestrow":false,"friendly_name":"","hosting_type":"","os":"","sid":0})"},
      {"kestrow off, sid minus one",
       {"4c4c4544", false, "web-01", "Internal", "Linux", -1},
       R"({"hardware_id":"4c4c4544","kestrow":false,"friendly_name":"web-01",)"
       R"("hosting_type":"Internal","os":"Linux","sid":-1})"},
      {"kestrow on, positive sid",
       {"id", true, "n", "Cloud", "Linux", 1234},
       R"({"hardware_id":"id","kestrow":true,"friendly_name":"n","hosting_type":"Cloud",)"
       R"("os":"Linux","sid":1234})"},
      {"ampersand in the name",
       {"", false, "web&db", "", "", 0},
       R"({"hardware_id":"","kestrow":false,"friendly_name":"web\u0026db","hosting_type":"",)"
       R"("os":"","sid":0})"},
      {"non-ASCII host name raw",
       {"", false, "s\xC3\xA9rveur-\xE6\x9D\xB1\xE4\xBA\xAC", "", "", 0},
       "{\"hardware_id\":\"\",\"kestrow\":false,\"friendly_name\":\"s\xC3\xA9rveur-"
       "\xE6\x9D\xB1\xE4\xBA\xAC\",\"hosting_type\":\"\",\"os\":\"\",\"sid\":0}"},
      {"invalid UTF-8 and control bytes",
       {"\xFF\x01", false, "a\nb\xE2\x80\xA8", "<x>", "\"\\", 0},
       R"({"hardware_id":"\ufffd\u0001","kestrow":false,"friendly_name":"a\nb\u2028",)"
       R"("hosting_type":"\u003cx\u003e","os":"\"\\","sid":0})"},
      {"extreme sids",
       {"", false, "", "", "", std::numeric_limits<int64_t>::min()},
       R"({"hardware_id":"","kestrow":false,"friendly_name":"","hosting_type":"","os":"",)"
       R"("sid":-9223372036854775808})"},
  };
  // The ASSERT stops the test at the first row that fails to encode, because dereferencing an
  // empty result in the next check would be invalid.
  for (const auto& c : cases) {
    auto json = EncodeRegisterPayload(c.payload);
    ASSERT_TRUE(json.has_value()) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

// Groups are written in the caller's order. An empty vector gives [] and nullopt gives null, so
// the two states stay apart in the body.
TEST(EncodeAgentGroupsTest, ListInCallerOrderOrNull) {
  using Groups = std::optional<std::vector<std::string>>;
  struct Case {
    std::string_view name;
    Groups groups;
    std::string_view json;
  } cases[] = {
      {"four groups in order",
       Groups{{"default", "ubuntu-debian", "KestrowAgents", "freemium"}},
       R"({"groups":["default","ubuntu-debian","KestrowAgents","freemium"]})"},
      {"one group", Groups{{"default"}}, R"({"groups":["default"]})"},
      {"empty list", Groups{std::vector<std::string>{}}, R"({"groups":[]})"},
      {"absent list", std::nullopt, R"({"groups":null})"},
      {"escaped group", Groups{{"a&b", "", "\t"}}, R"({"groups":["a\u0026b","","\t"]})"},
  };
  for (const auto& c : cases) {
    auto json = EncodeAgentGroups(AgentGroups{c.groups});
    ASSERT_TRUE(json.has_value()) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

// Each status is used both as the input and as the trace message. An empty status still produces
// the member, written as "".
TEST(EncodeUpdatePayloadTest, OneStatusMember) {
  struct Case {
    std::string_view status;
    std::string_view json;
  } cases[] = {
      {"Completed", R"({"status":"Completed"})"},
      {"Failed", R"({"status":"Failed"})"},
      {"", R"({"status":""})"},
      {"say \"hi\" <now>", R"({"status":"say \"hi\" \u003cnow\u003e"})"},
  };
  for (const auto& c : cases) {
    auto json = EncodeUpdatePayload(UpdatePayload{std::string(c.status)});
    ASSERT_TRUE(json.has_value()) << c.status;
    EXPECT_EQ(*json, c.json);
  }
}

using AgentTuple = std::tuple<std::string, std::string, bool, std::string, std::string,
                              std::string, std::string>;

// Packs the fields in the same order as AgentTuple's types (id, status, kestrow flag, user id,
// linking key, created, updated), so std::tuple equality compares every field at once.
AgentTuple Flatten(const Agent& agent) {
  const auto& d = agent.Data;
  return {d.Id, d.Status, d.KestrowEnabled, d.UserId, d.LinkingKey, d.CreatedAt, d.UpdatedAt};
}

// The expected record when only the id is set: every other string is empty and the flag is false,
// which is what a default Agent holds.
AgentTuple WithId(std::string id) { return {std::move(id), "", false, "", "", "", ""}; }

// These rows show the decoder's rules. Keys match regardless of case, including the two Unicode
// folds in the last row. A null body, null data or null member leaves the defaults. Only the first
// JSON value is read. Repeated data objects merge member by member, and a repeated key keeps the
// later value. A later null does not erase an earlier value: {"data":{"id":"a"},"data":null} still
// gives id "a". Unknown members of any type are skipped, and that includes a data object nested
// inside data.
TEST(DecodeAgentTest, DecodesTheseBodies) {
  struct Case {
    std::string_view name;
    std::string body;
    AgentTuple want;
  } cases[] = {
      {"full record",
       R"({"data":{"id":"a1","status":"Pending","kestrow_enabled":true,"user_id":"u7",)"
       R"("linking_key":"MDAx","created_at":"2024-01-02T03:04:05Z","updated_at":"later"}})",
       {"a1", "Pending", true, "u7", "MDAx", "2024-01-02T03:04:05Z", "later"}},
      {"ID instead of id", R"({"data":{"ID":"a1"}})", WithId("a1")},
      {"keys in any case",
       R"({"DATA":{"Linking_Key":"k","KESTROW_ENABLED":true,"User_ID":"u"}})",
       {"", "", true, "u", "k", "", ""}},
      {"null body", "null", WithId("")},
      {"null body with white space and trailing garbage", " \n\tnull }{ garbage", WithId("")},
      {"empty object", "{}", WithId("")},
      {"data null", R"({"data":null})", WithId("")},
      {"member null", R"({"data":{"id":null,"kestrow_enabled":null}})", WithId("")},
      {"leading white space", "\r\n\t {\"data\":{\"id\":\"a\"}}", WithId("a")},
      {"trailing garbage ignored", R"({"data":{"id":"a"}} trailing {[" )", WithId("a")},
      {"second value ignored", R"({"data":{"id":"a"}}{"data":{"id":"b"}})", WithId("a")},
      {"repeated data merges member by member",
       R"({"data":{"id":"a"},"data":{"status":"s"}})",
       {"a", "s", false, "", "", "", ""}},
      {"repeated member, later wins", R"({"data":{"id":"a","id":"b"}})", WithId("b")},
      {"folded key after exact, later wins", R"({"data":{"id":"a","ID":"b"}})", WithId("b")},
      {"exact key after folded, later wins", R"({"data":{"Id":"b","id":"a"}})", WithId("a")},
      {"later null leaves the earlier value", R"({"data":{"id":"a"},"data":null})", WithId("a")},
      {"unknown members of every kind",
       R"({"x":[1,{"y":[true,null,"s",-2.5e3]}],"data":{"extra":{"k":[]},"id":"a","n":1e999},)"
       R"("meta":{"location":5},"z":false})",
       WithId("a")},
      {"nested data inside data is unknown", R"({"data":{"data":{"id":"x"}}})", WithId("")},
      {"escapes decoded", R"({"data":{"linking_key":"a\/b\u0026c\n"}})",
       {"", "", false, "", "a/b&c\n", "", ""}},
      {"invalid UTF-8 becomes U+FFFD", "{\"data\":{\"id\":\"a\xC0z\"}}",
       WithId("a\xEF\xBF\xBDz")},
      {"long-s and Kelvin sign fold", "{\"data\":{\"\xC5\xBFtatus\":\"s\",\"\xE2\x84\xAA" "estrow_enabled\":true}}",
       {"", "s", true, "", "", "", ""}},
  };
  for (const auto& c : cases) {
    auto agent = DecodeAgent(c.body);
    // The decoder's error is printed so that a row that unexpectedly fails shows why.
    ASSERT_TRUE(agent.has_value()) << c.name << ": " << agent.error();
    EXPECT_EQ(Flatten(*agent), c.want) << c.name;
  }
}

// Rejection happens for empty or blank bodies, for a known member of the wrong type, for data or a
// top-level value that is neither an object nor null, and for truncated input. It also happens for
// malformed syntax inside unknown members, which are skipped but still checked. No partial record
// is returned: good data followed by a mistyped member still fails.
TEST(DecodeAgentTest, FailsOnTheseBodies) {
  struct Case {
    std::string_view name;
    std::string_view body;
  } cases[] = {
      {"empty body", ""},
      {"white space only", "  \n\t\r "},
      {"user_id as a number", R"({"data":{"id":"a","user_id":42}})"},
      {"id as zero", R"({"data":{"id":0}})"},
      {"id as an object", R"({"data":{"id":{}}})"},
      {"id as an array", R"({"data":{"id":["a"]}})"},
      {"id as a boolean", R"({"data":{"id":true}})"},
      {"boolean as text", R"({"data":{"kestrow_enabled":"true"}})"},
      {"boolean as a number", R"({"data":{"kestrow_enabled":1}})"},
      {"data as text", R"({"data":"a"})"},
      {"data as a number", R"({"data":1})"},
      {"data as an array", R"({"data":[]})"},
      {"data as a boolean", R"({"data":false})"},
      {"top-level text", R"("data")"},
      {"top-level number", "5"},
      {"top-level array", R"([{"data":{"id":"a"}}])"},
      {"top-level boolean", "true"},
      {"not JSON", "<html>502 Bad Gateway</html>"},
      {"truncated object", R"({"data":{"id":"a"})"},
      {"truncated text", R"({"data":{"id":"a)"},
      {"truncated after key", R"({"data":)"},
      {"truncated literal", "nul"},
      {"malformed unknown member", R"({"x":[1,},"data":{"id":"a"}})"},
      {"malformed later member", R"({"data":{"id":"a"},"x":tru})"},
      {"wrong type after good data", R"({"data":{"id":"a"},"data":{"user_id":1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeAgent(c.body).has_value()) << c.name;
  }
}

// 5000 opening and 5000 closing brackets inside an unknown member must be skipped without failing,
// and the known member after them must still be read.
TEST(DecodeAgentTest, DeeplyNestedUnknownMemberIsSkipped) {
  const size_t depth = 5000;
  std::string body = R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"data":{"id":"a"}})";
  auto agent = DecodeAgent(body);
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(agent->Data.Id, "a");
  // Unbalanced: the nesting never closes.
  EXPECT_FALSE(DecodeAgent(R"({"deep":)" + std::string(depth, '[')).has_value());
}

// Each string is 1 << 20 = 1,048,576 bytes. The unknown one is skipped, and the linking key must
// come back whole, byte for byte.
TEST(DecodeAgentTest, HugeStringsKeptWhole) {
  const std::string key(1 << 20, 'k');
  const std::string junk(1 << 20, 'x');
  std::string body = R"({"data":{"unknown":")" + junk + R"(","linking_key":")" + key + R"("}})";
  auto agent = DecodeAgent(body);
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(agent->Data.LinkingKey, key);
}

using ResponseTuple = std::tuple<std::string, std::string>;

// A missing meta leaves Location empty, and unknown members such as took are ignored. A later
// empty meta object keeps the earlier location "l", because repeated objects merge. A null meta
// leaves the default.
TEST(DecodeRegisterAgentResponseTest, DecodesTheseBodies) {
  struct Case {
    std::string_view name;
    std::string_view body;
    ResponseTuple want;
  } cases[] = {
      {"data and meta", R"({"data":{"id":"a1"},"meta":{"location":"/v1/agents/a1"}})",
       {"a1", "/v1/agents/a1"}},
      {"data without meta", R"({"data":{"id":"a1"}})", {"a1", ""}},
      {"further members", R"({"ok":true,"data":{"id":"a1","name":"x"},"meta":{"took":3},"n":[]})",
       {"a1", ""}},
      {"null body", "null", {"", ""}},
      {"keys in any case", R"({"Data":{"Id":"a1"},"META":{"Location":"l"}})", {"a1", "l"}},
      {"repeated meta merges", R"({"meta":{"location":"l"},"data":{"id":"a"},"meta":{}})",
       {"a", "l"}},
      {"meta null", R"({"data":{"id":"a"},"meta":null})", {"a", ""}},
  };
  for (const auto& c : cases) {
    auto response = DecodeRegisterAgentResponse(c.body);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error();
    EXPECT_EQ(ResponseTuple(response->Data.Id, response->Meta.Location), c.want) << c.name;
  }
}

// A meta array fails even when there is no data member, so each known member is type-checked on
// its own.
TEST(DecodeRegisterAgentResponseTest, FailsOnTheseBodies) {
  struct Case {
    std::string_view name;
    std::string_view body;
  } cases[] = {
      {"empty body", ""},
      {"id as a number", R"({"data":{"id":17}})"},
      {"meta as text", R"({"data":{"id":"a"},"meta":"l"})"},
      {"meta as an array", R"({"meta":[]})"},
      {"location as a boolean", R"({"meta":{"location":true}})"},
      {"truncated", R"({"data":{"id":"a"},"meta":{)"},
      {"not JSON", "Created"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeRegisterAgentResponse(c.body).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace lumivar
