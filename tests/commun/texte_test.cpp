#include "commun/texte.hpp"

#include <gtest/gtest.h>

namespace quorlin::commun::texte {
namespace {

TEST(Texte, Caracteres) {
    struct Cas {
        std::string octets;
        char32_t attendu;
        std::size_t longueur;
    };
    const Cas cas[] = {
        {"a", U'a', 1},
        {"é", U'é', 2},
        {"\u3000", U'\u3000', 3},
        {"\U0001F600", U'\U0001F600', 4},
        {"\xC3", U'\uFFFD', 1},          // cut short
        {"\xC0\x80", U'\uFFFD', 1},      // over-long
        {"\xED\xA0\x80", U'\uFFFD', 1},  // surrogate
        {"\xF4\x90\x80\x80", U'\uFFFD', 1},
        {"\x80", U'\uFFFD', 1},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.octets);
        std::size_t position = 0;
        EXPECT_EQ(lire_caractere(c.octets, position), c.attendu);
        EXPECT_EQ(position, c.longueur);
    }
}

TEST(Texte, EspacesMotsEtCoupes) {
    EXPECT_EQ(rogner(" \t\u00a0a b\u3000\n"), "a b");
    EXPECT_EQ(rogner("\u2028 \u0085"), "");
    EXPECT_EQ(rogner("\u200b"), "\u200b");  // a zero-width space is not white space
    EXPECT_EQ(mots("  un\tdeux\u00a0\u00a0trois "), (std::vector<std::string_view>{"un", "deux", "trois"}));
    EXPECT_TRUE(mots(" \u3000 ").empty());
    EXPECT_EQ(premiers_caracteres("héhé", 3), "héh");
    EXPECT_EQ(premiers_caracteres("hé", 5), "hé");
    EXPECT_TRUE(est_controle(U'\u009f'));
    EXPECT_FALSE(est_controle(U'\u00a0'));
}

}  // namespace
}  // namespace quorlin::commun::texte
