// The storage's following of a step's changes and its revision.

#include "mls/stockage.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quorlin::mls {
namespace {

// A following undoes exactly what changed since it began (an entry rewritten, one added, one
// erased, one rewritten twice), and nothing once it has ended; every change moves the revision
// on, and two storages never share one.
TEST(Stockage, SuiviEtRevision) {
    const auto texte = [](std::string_view t) { return Octets(t.begin(), t.end()); };
    const auto paire = [&](std::string_view c, std::string_view v) { return stockage::Entree{texte(c), Secret(texte(v))}; };
    stockage::Stockage s({paire("a", "1"), paire("b", "2"), paire("c", "3")});
    const auto depart = s.capturer();
    auto revision = s.revision();
    const auto change = [&] {
        const bool changee = s.revision() != revision;
        revision = s.revision();
        return changee;
    };
    {
        stockage::Stockage::Suivi suivi(s);
        s.ecrire(texte("a"), texte("10"));
        s.ecrire(texte("d"), texte("4"));
        s.effacer(texte("b"));
        s.ecrire(texte("c"), texte("30"));
        s.ecrire(texte("c"), texte("300"));
        EXPECT_TRUE(change());
        suivi.annuler();
        EXPECT_TRUE(change());
        EXPECT_EQ(s.capturer(), depart);
        s.effacer(texte("absent"));
        EXPECT_FALSE(change()) << "rien n'a changé";
        s.ecrire(texte("a"), texte("11"));
        EXPECT_TRUE(change());
    }
    stockage::Stockage::Suivi(s).annuler();
    EXPECT_EQ(s.lire(texte("a")), texte("11")) << "annulé après la fin du suivi";
    {
        // A rebuilding while followed is undone too, entries it dropped or brought included.
        const auto avant = s.capturer();
        stockage::Stockage::Suivi suivi(s);
        s.reconstruire({paire("a", "0"), paire("e", "5")});
        s.ecrire(texte("f"), texte("6"));
        suivi.annuler();
        EXPECT_EQ(s.capturer(), avant);
    }
    s.reconstruire(depart);
    EXPECT_TRUE(change());
    stockage::Stockage autre(depart), vide, autre_vide;
    EXPECT_NE(autre.revision(), s.revision());
    EXPECT_NE(vide.revision(), autre_vide.revision());
}

}  // namespace
}  // namespace quorlin::mls
