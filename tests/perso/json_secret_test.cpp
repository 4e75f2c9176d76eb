// The reader of the JSON that holds keys reads what nlohmann's reader reads, the same way, and
// refuses what it refuses; only it wipes every buffer it uses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chiffrement_perso/json_secret.hpp"

namespace quorlin::perso {
namespace {

TEST(JsonSecret, LitCommeNlohmann) {
    const std::string profond_permis = std::string(127, '[') + std::string(127, ']');
    const std::string trop_profond = std::string(128, '[') + std::string(128, ']');
    const std::string textes[] = {
        R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{}})", " \t\n\r[] ", "\xEF\xBB\xBF{\"bom\":1}", "0", "-0", "1e3", "-1.5E-2",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r\u0000")", "\"é😀\"", R"({"a":1,"a":2})", R"([1,[2,[3]]])",
        profond_permis,
        // Refused by both.
        "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul", "[1] x",
        "\"\x01\"", "\"\\x\"", "\"\\u12\"", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "'a'", "[1]]", trop_profond,
    };
    for (const std::string& texte : textes) {
        SCOPED_TRACE(texte);
        auto attendu = nlohmann::json::parse(texte, nullptr, false);
        const bool borne = texte == trop_profond;
        const auto lu = json_secret::lire(texte);
        ASSERT_EQ(lu.has_value(), !attendu.is_discarded() && !borne);
        if (!lu) continue;
        EXPECT_EQ(std::string(lu->dump()), attendu.dump());
        EXPECT_EQ(lu->is_number_unsigned(), attendu.is_number_unsigned());
        EXPECT_EQ(lu->is_number_integer(), attendu.is_number_integer());
    }
}

// A key given twice is refused in a record, kept at its later value in a map.
TEST(JsonSecret, ClesEnDouble) {
    EXPECT_EQ(std::string(json_secret::lire(R"({"a":1,"a":2})")->dump()), R"({"a":2})");
    EXPECT_FALSE(json_secret::lire_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(json_secret::lire_strict(R"({"m":{"a":1,"a":2}})"));
    EXPECT_EQ(std::string(json_secret::lire_strict(R"({"m":{"a":1,"a":2}})", {{"m"}})->dump()), R"({"m":{"a":2}})");
    EXPECT_FALSE(json_secret::lire_strict(R"({"m":{"a":1,"a":2},"m":{}})", {{"m"}}));
    EXPECT_FALSE(json_secret::lire_strict(R"([{"a":1,"a":2}])", {{"m"}}));
    EXPECT_TRUE(json_secret::lire_strict(R"({"l":[{"a":1,"a":2}]})", {{"l", "[]"}}));
}

}  // namespace
}  // namespace quorlin::perso
