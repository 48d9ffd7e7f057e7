/*
 * Checks that json::Object behaves as a sorted map from strings to json::Value, and that the
 * reader builds its objects under the same rules. Several tests run a table of cases, then flatten
 * the object with keys_of or members_of so that order, count and values are compared in one go.
 * Two rules for repeated keys are kept apart: emplace, insert and a braced list keep the first
 * value, while take_members and parsed text keep the last. Two tests replay their input on a
 * std::map and walk both containers in step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace {

using namespace std::string_literals;

std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.push_back(key);
  return keys;
}

// "key=compact value" per member, in iteration order.
std::string members_of(const json::Object& o) {
  std::string out;
  for (const auto& member : o) {
    // An empty `out` can stand for "first member" because a written member leaves at least "="
    // behind. An empty key holding 3 gives "=3", so the next member still gets its space.
    if (!out.empty()) out += ' ';
    out += member.first + "=" + json::write(member.second);
  }
  return out;
}

TEST(json_object, iterates_in_unsigned_byte_order_of_the_keys) {
  struct Case {
    std::string_view name;
    std::vector<std::string> inserted, expected;
  };
  // Bytes compare as unsigned: 0xc3 sorts after 'z' (0x7a), where a signed char would be negative
  // and come first. The NUL keys need the `s` suffix, since a plain literal converted to
  // std::string would stop at the first NUL and turn "a\0b" into "a".
  const Case cases[] = {
      {"upper case before lower case", {"b", "a", "B", "_"}, {"B", "_", "a", "b"}},
      {"a prefix before its extensions", {"abc", "a", "ab", ""}, {"", "a", "ab", "abc"}},
      {"prefix inserted last", {"id2", "id10", "id"}, {"id", "id10", "id2"}},
      {"bytes above 0x7f after ASCII", {"\xc3\xa9", "z", "\x7f"}, {"z", "\x7f", "\xc3\xa9"}},
      {"0xff last, 0x01 first", {"\xff", "\x01", "\x80"}, {"\x01", "\x80", "\xff"}},
      {"non-ASCII prefix", {"\xc3\xa9t\xc3\xa9", "\xc3\xa9"}, {"\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
      {"embedded NUL", {"a\0b"s, "a", "a\0"s}, {"a", "a\0"s, "a\0b"s}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same keys go in through three different calls, so each call has to find the sorted place
    // on its own and a fault in one of them is not hidden by the others.
    json::Object by_emplace, by_assign, by_index;
    for (std::size_t i = 0; i < tc.inserted.size(); ++i) {
      by_emplace.emplace(tc.inserted[i], static_cast<int>(i));
      by_assign.insert_or_assign(tc.inserted[i], static_cast<int>(i));
      by_index[tc.inserted[i]] = static_cast<int>(i);
    }
    EXPECT_EQ(keys_of(by_emplace), tc.expected);
    EXPECT_EQ(keys_of(by_assign), tc.expected);
    EXPECT_EQ(keys_of(by_index), tc.expected);
    // The value is the position in `inserted`, so a key that ends up beside another key's value is
    // noticed. With "id2", "id10", "id" the key "id" is iterated first but must still hold 2.
    for (std::size_t i = 0; i < tc.inserted.size(); ++i) {
      ASSERT_TRUE(by_emplace.contains(tc.inserted[i]));
      EXPECT_EQ(by_emplace.find(tc.inserted[i])->second, json::Value(static_cast<int>(i)));
    }
    // the compact text is written in the same order
    std::string expected_text = "{";
    // A size above 1 means a member already follows the brace, so a comma is due. The first case
    // yields {"B":2,"_":3,"a":1,"b":0}. The json::Value built for the lookup is a temporary that
    // lives to the end of the full expression, which keeps the pointer from find valid while it is
    // written.
    for (const std::string& key : tc.expected) {
      if (expected_text.size() > 1) expected_text += ',';
      expected_text +=
          json::write(json::Value(key)) + ":" + json::write(*json::Value(by_emplace).find(key));
    }
    EXPECT_EQ(json::write(json::Value(by_emplace)), expected_text + "}");
  }
}

TEST(json_object, member_operations_keep_their_map_meanings) {
  struct Case {
    std::string_view name;
    bool (*apply)(json::Object&);  // whether a member was added
    // The erase cases add nothing, so their lambdas return true for an unexpected result instead;
    // false there means that erase answered as it should.
    bool added;
    std::string members;
  };
  // each starts from {"b":1,"d":2}
  const Case cases[] = {
      {"emplace new key", [](json::Object& o) { return o.emplace("c", 3).second; }, true,
       "b=1 c=3 d=2"},
      {"emplace present key keeps the value",
       [](json::Object& o) { return o.emplace("b", 3).second; }, false, "b=1 d=2"},
      {"try_emplace present key keeps the value",
       [](json::Object& o) { return o.try_emplace("d", "x").second; }, false, "b=1 d=2"},
      {"try_emplace in front", [](json::Object& o) { return o.try_emplace("a").second; }, true,
       "a=null b=1 d=2"},
      {"insert present key keeps the value",
       [](json::Object& o) {
         return o.insert({"d", 9}).second;
       },
       false, "b=1 d=2"},
      {"insert at the end",
       [](json::Object& o) {
         return o.insert({"e", 9}).second;
       },
       true, "b=1 d=2 e=9"},
      {"insert_or_assign replaces",
       [](json::Object& o) { return o.insert_or_assign("b", "new").second; }, false,
       "b=\"new\" d=2"},
      {"insert_or_assign adds",
       [](json::Object& o) { return o.insert_or_assign(std::string("c"), true).second; }, true,
       "b=1 c=true d=2"},
      {"index of a new key adds null",
       [](json::Object& o) {
         // Indexing alone inserts the member, with nothing assigned to it. The size before and
         // after is what shows that, as operator[] has no flag to return.
         std::size_t before = o.size();
         o["bb"];
         return o.size() > before;
       },
       true, "b=1 bb=null d=2"},
      {"index of a present key gives its value",
       [](json::Object& o) {
         // The assignment goes through the reference that indexing returns. The constant false
         // carries no check; the member text "d=[]" proves that the old value was replaced.
         o["d"] = json::Value(json::Array{});
         return false;
       },
       false, "b=1 d=[]"},
      {"erase present key", [](json::Object& o) { return o.erase("b") != 1; }, false, "d=2"},
      {"erase absent key", [](json::Object& o) { return o.erase("c") != 0; }, false, "b=1 d=2"},
      {"erase by place",
       [](json::Object& o) {
         // Erasing by place returns the place after the erased member. With "b" gone, "d" is both
         // that next member and the first one, so both conditions must hold.
         auto next = o.erase(o.find("b"));
         return next != o.begin() || next->first != "d";
       },
       false, "d=2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh object, filled with "d" before "b" so that the starting state already
    // depends on sorted insertion.
    json::Object o;
    o.emplace("d", 2);
    o.emplace("b", 1);
    EXPECT_EQ(tc.apply(o), tc.added);
    EXPECT_EQ(members_of(o), tc.members);
  }
}

TEST(json_object, lookup) {
  // The absent keys are picked to fall beside present ones: "aa" lies between "a" and "ab", "abc"
  // between "ab" and "b", and "" before them all. A search that returns the nearest place without
  // comparing the key would fail here. "b" holds null and still counts as present.
  const json::Object o{{"a", 1}, {"ab", 2}, {"b", nullptr}};
  EXPECT_EQ(o.count("ab"), 1u);
  EXPECT_EQ(o.count("abc"), 0u);
  EXPECT_FALSE(o.contains(""));
  EXPECT_TRUE(o.contains("b"));
  EXPECT_EQ(o.find("aa"), o.end());
  EXPECT_EQ(o.find("ab")->second, json::Value(2));
  EXPECT_EQ(o.size(), 3u);
  EXPECT_FALSE(o.empty());
  EXPECT_TRUE(json::Object{}.empty());
}

TEST(json_object, a_list_of_members_keeps_the_first_of_a_repeated_key) {
  // The values 3 and 4 arrive for keys already there and are dropped, as when a std::map is built
  // from a list. take_members has the opposite rule.
  const json::Object o{{"z", 1}, {"a", 2}, {"z", 3}, {"a", 4}, {"m", 5}};
  EXPECT_EQ(members_of(o), "a=2 m=5 z=1");
}

TEST(json_object, take_members_keeps_the_last_of_a_repeated_key) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, int>> members;
    std::string expected;
  };
  // The members come unsorted, and the last one given must win even after sorting. In "repeated
  // apart", b takes 1, 3, 5 and a takes 2, 4, leaving "a=4 b=5"; sorting that loses the arrival
  // order of equal keys could keep the wrong value.
  const Case cases[] = {
      {"empty", {}, ""},
      {"in order", {{"a", 1}, {"b", 2}}, "a=1 b=2"},
      {"reversed", {{"c", 1}, {"b", 2}, {"a", 3}}, "a=3 b=2 c=1"},
      {"repeated in order", {{"a", 1}, {"a", 2}, {"b", 3}}, "a=2 b=3"},
      {"repeated apart", {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"b", 5}}, "a=4 b=5"},
      {"all the same", {{"k", 1}, {"k", 2}, {"k", 3}}, "k=3"},
      {"prefixes", {{"ab", 1}, {"a", 2}, {"", 3}, {"a", 4}}, "=3 a=4 ab=1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<json::Object::value_type> members;
    for (const auto& [key, n] : tc.members) members.emplace_back(key, n);
    EXPECT_EQ(members_of(json::Object::take_members(members)), tc.expected);
  }
}

// Past the short objects sorted in place: 40 keys written backwards, every
// fifth written again later with a new value.
TEST(json_object, take_members_of_a_long_object_keeps_the_last_of_a_repeated_key) {
  std::vector<json::Object::value_type> members;
  // Adding 100 gives all the numbers three digits, so byte order matches numeric order and the
  // keys k139 down to k100 really are in reverse.
  for (int i = 39; i >= 0; --i) members.emplace_back("k" + std::to_string(100 + i), i);
  // Eight of the keys come again with the negated number, so k105 must end as -5 and not 5. In all
  // 48 members go in and 40 come out.
  for (int i = 0; i < 40; i += 5) members.emplace_back("k" + std::to_string(100 + i), -i);
  std::map<std::string, json::Value> model;
  for (const auto& [key, value] : members) model.insert_or_assign(key, value);
  const json::Object o = json::Object::take_members(members);
  // The loop below advances `expected` without testing for the end, so unequal sizes have to stop
  // the test here.
  ASSERT_EQ(o.size(), model.size());
  auto expected = model.begin();
  for (const auto& [key, value] : o) {
    EXPECT_EQ(key, expected->first);
    EXPECT_EQ(value, expected->second) << key;
    ++expected;
  }
}

TEST(json_object, appending_in_key_order_equals_inserting_in_any_order) {
  // Listed in ascending byte order without repeats, which is the order in which append is given
  // the keys. Inserting from the back instead makes each new key go in front of those already
  // there.
  const std::vector<std::string> sorted = {"", "A", "a", "a\x01", "ab", "b", "\xc3\xa9"};
  json::Object appended;
  appended.reserve(sorted.size());
  for (const std::string& key : sorted) appended.append(key, json::Value(key));
  json::Object inserted;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) inserted.emplace(*it, *it);
  EXPECT_EQ(appended, inserted);
  // Equality alone would pass if both objects were wrong in the same way, so the order is also
  // held against the written list.
  EXPECT_EQ(keys_of(appended), sorted);
  // equality looks at values too
  inserted.insert_or_assign("ab", 1);
  EXPECT_NE(appended, inserted);
}

// Random edits applied to an object and to std::map (the order the service
// has always written) end in the same members, in the same order.
TEST(json_object, random_edits_agree_with_std_map) {
  std::mt19937 random(20251215);
  // Six letters and lengths of 0 to 3 leave 259 possible keys, with a quarter of the draws giving
  // the empty one. Keys therefore recur within 200 steps, and the edits meet present keys as well
  // as absent ones.
  const std::string alphabet = "aAb\x7f\xc3\xff";
  auto random_key = [&] {
    std::string key;
    const std::size_t length = random() % 4;
    for (std::size_t i = 0; i < length; ++i) key += alphabet[random() % alphabet.size()];
    return key;
  };
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    json::Object o;
    // std::string compares its characters as unsigned bytes, so the map's order is the one the
    // object has to match, bytes above 0x7f included.
    std::map<std::string, json::Value, std::less<>> model;
    for (int step = 0; step < 200; ++step) {
      const std::string key = random_key();
      // The step number serves as the value, so a mismatch tells which edit was kept or lost.
      const json::Value value(static_cast<std::int64_t>(step));
      // Case 0 keeps a present value, case 1 and the default replace it, and case 2 removes the
      // member. The results of the first three are compared at once, which catches a difference at
      // the step that causes it.
      switch (random() % 4) {
        case 0: EXPECT_EQ(o.emplace(key, value).second, model.emplace(key, value).second); break;
        case 1:
          EXPECT_EQ(o.insert_or_assign(key, value).second,
                    model.insert_or_assign(key, value).second);
          break;
        case 2: EXPECT_EQ(o.erase(key), model.erase(key)); break;
        default: o[key] = value; model[key] = value;
      }
    }
    ASSERT_EQ(o.size(), model.size());
    auto expected = model.begin();
    for (const auto& [key, value] : o) {
      EXPECT_EQ(key, expected->first);
      EXPECT_EQ(value, expected->second);
      ++expected;
    }
  }
}

TEST(json_reader, repeated_keys_keep_the_last_value_at_every_depth) {
  struct Case {
    std::string_view name, input, compact;
  };
  // An inner object has to be sorted and stripped of repeats without touching the members still
  // being gathered for the objects around it. A replaced value goes as a whole:
  // {"k":{"a":1},"k":null} keeps nothing of the inner object.
  const Case cases[] = {
      {"top level", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"nested", R"({"x":{"k":1,"j":0,"k":[2]}})", R"({"x":{"j":0,"k":[2]}})"},
      {"thrice", R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      {"container replaced by scalar", R"({"k":{"a":1},"k":null})", R"({"k":null})"},
      {"inside an array", R"([{"b":1,"a":1,"b":2},{"a":3}])", R"([{"a":1,"b":2},{"a":3}])"},
      {"prefix keys", R"({"ab":1,"a":2,"abc":3,"a":4})", R"({"a":4,"ab":1,"abc":3})"},
      {"containers open side by side",
       R"([{"b":[1,{"d":2,"c":[3,{"f":4,"e":5}]}],"a":[6,7]},[8,{"h":9,"g":10}],{"z":{}}])",
       R"([{"a":[6,7],"b":[1,{"c":[3,{"e":5,"f":4}],"d":2}]},[8,{"g":10,"h":9}],{"z":{}}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = json::parse(tc.input);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write(*v), tc.compact);
  }
}

// An object of `count` members "k0".."k{count-1}" with `repeated` written again
// at the end.
std::string object_text(std::size_t count, const std::vector<std::size_t>& repeated) {
  std::string text = "{";
  // The value is the key's own number, so a repeat has the same value as the first occurrence.
  // object_text(3, {1}) gives {"k0":0,"k1":1,"k2":2,"k1":1}.
  auto member = [&](std::size_t i) {
    if (text.size() > 1) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  };
  for (std::size_t i = 0; i < count; ++i) member(i);
  for (std::size_t i : repeated) member(i);
  return text + "}";
}

TEST(json_reader, reports_each_repeat_of_a_top_level_key_in_small_and_large_objects) {
  struct Case {
    std::string_view name;
    std::size_t count;
    std::vector<std::size_t> repeated;
    std::vector<std::string> reported;
  };
  // The first occurrence is not a repeat but all later ones are, so {2, 2} reports "k2" twice. The
  // reports follow the text and not the sorted order: k39, k5, k39.
  const Case cases[] = {
      {"none", 3, {}, {}},
      {"one in a small object", 3, {1}, {"k1"}},
      {"twice in a small object", 3, {2, 2}, {"k2", "k2"}},
      {"first and last of a large object", 100, {0, 99}, {"k0", "k99"}},
      {"repeat of a repeat in a large object", 40, {39, 5, 39}, {"k39", "k5", "k39"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string text = object_text(tc.count, tc.repeated);
    std::vector<std::pair<std::string, json::Position>> dups;
    json::ParseOptions options;
    options.top_level_duplicates = &dups;
    auto v = json::parse(text, options);
    ASSERT_TRUE(v.has_value());
    std::vector<std::string> reported;
    // The text is a single line, so columns alone give the order. In the one-repeat case the
    // second "k1" fills offsets 22 to 25 with its quotes and the column is 26; going back key size
    // plus two quotes lands on 22.
    std::size_t previous = 0;
    for (const auto& [key, position] : dups) {
      reported.push_back(key);
      EXPECT_GT(position.column, previous) << "reported in text order";
      previous = position.column;
      // just past the closing quote of that occurrence
      EXPECT_EQ(text.substr(position.column - key.size() - 2, key.size() + 2), "\"" + key + "\"");
    }
    EXPECT_EQ(reported, tc.reported);
    EXPECT_EQ(v->if_object()->size(), tc.count);
  }
}

}  // namespace
