// The reader of the JSON that holds keys reads what nlohmann's reader reads, the same way, and
// refuses what it refuses; only it wipes every buffer it uses.

#include <gtest/gtest.h>

#include <clocale>
#include <locale.h>
#include <string>

#include <nlohmann/json.hpp>

#include "chiffrement_perso/json_secret.hpp"

namespace quorlin::perso {
namespace {

// The desktop's locale, which GTK adopts at start, writes decimals with a comma here.
constexpr const char* LOCALE_VIRGULE = "fr_FR.UTF-8";

// Puts `nom` in force on this thread for its lifetime; the locale is made by the test
// environment when the system lacks it (scripts/environnement-test.sh).
class LocaleDuFil {
public:
    explicit LocaleDuFil(const char* nom) : locale_(newlocale(LC_ALL_MASK, nom, nullptr)) {
        if (locale_) ancienne_ = uselocale(locale_);
    }
    ~LocaleDuFil() {
        if (!locale_) return;
        uselocale(ancienne_);
        freelocale(locale_);
    }
    LocaleDuFil(const LocaleDuFil&) = delete;
    LocaleDuFil& operator=(const LocaleDuFil&) = delete;
    explicit operator bool() const { return locale_ != nullptr; }

private:
    locale_t locale_;
    locale_t ancienne_ = nullptr;
};

void lire_comme_nlohmann() {
    const std::string profond_permis = std::string(127, '[') + std::string(127, ']');
    const std::string trop_profond = std::string(128, '[') + std::string(128, ']');
    const std::string textes[] = {
        R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{}})", " \t\n\r[] ", "\xEF\xBB\xBF{\"bom\":1}", "0", "-0", "1e3", "-1.5E-2",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r\u0000")", "\"é😀\"", R"({"a":1,"a":2})", R"([1,[2,[3]]])",
        profond_permis,
        // Numbers: decimals, the ends of the doubles, below the smallest (zero, as nlohmann reads it).
        "1.5", "[0.25,2]", R"({"a":-3.5e-2})", "1.7976931348623157e308", "4.9e-324", "1e-310", "1e-400", "-1e-400",
        "0.0000000000000000000000001e-300", "0e999999999", "1e-99999999999999999999999", "123456789012345678901234567890",
        // Refused by both.
        "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul", "[1] x",
        "\"\x01\"", "\"\\x\"", "\"\\u12\"", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "'a'", "[1]]", trop_profond, "1,5",
        // Past the largest double.
        R"({"v":1e400})", "[-1e999]", "1.7976931348623159e308", "1e99999999999999999999999", std::string(400, '9') + ".5",
        "0.001e312",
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
    // Written back as they were read.
    EXPECT_EQ(std::string(json_secret::lire(R"({"a":[0.25,-3.5e-2,1.5]})")->dump()), R"({"a":[0.25,-0.035,1.5]})");
}

TEST(JsonSecret, LitCommeNlohmann) { lire_comme_nlohmann(); }

// The same under a locale whose decimal point is a comma: numbers do not depend on it.
TEST(JsonSecret, LitCommeNlohmannSousUneLocaleAVirgule) {
    LocaleDuFil locale(LOCALE_VIRGULE);
    ASSERT_TRUE(locale) << LOCALE_VIRGULE << " manque : la lancer par scripts/environnement-test.sh, qui la fabrique";
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    lire_comme_nlohmann();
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
