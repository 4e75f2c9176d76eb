#include "commun/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::commun::admission {
namespace {

// Work that outside callers start at will: a bounded number run, the next ones wait in order,
// any more are refused, and each end lets the first waiting one start.
TEST(Admission, PlacesPuisAttentePuisRefus) {
    Admission admission(2, 2);
    std::vector<int> demarres;
    std::vector<Admission::Fin> fins;
    const auto admettre = [&](int n) {
        return admission.admettre([&, n](Admission::Fin fin) {
            demarres.push_back(n);
            fins.push_back(std::move(fin));
        });
    };
    const auto finir = [&](std::size_t rang) {
        auto fin = std::move(fins.at(rang));
        fin();
    };

    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(admettre(n)) << n;
    EXPECT_FALSE(admettre(5)) << "every place and every waiting place is taken";
    EXPECT_EQ(demarres, (std::vector<int>{1, 2}));
    EXPECT_EQ(admission.en_attente(), 2u);

    finir(1);
    EXPECT_EQ(demarres, (std::vector<int>{1, 2, 3})) << "the first waiting one takes the place";
    EXPECT_EQ(admission.en_cours(), 2u);
    EXPECT_TRUE(admettre(6)) << "a waiting place was freed";
    finir(0);
    finir(2);
    EXPECT_EQ(demarres, (std::vector<int>{1, 2, 3, 4, 6}));
    finir(3);
    finir(4);
    EXPECT_EQ(admission.en_cours(), 0u);
    EXPECT_EQ(admission.en_attente(), 0u);
    EXPECT_TRUE(admettre(7));
    EXPECT_EQ(demarres.back(), 7);
}

// A waiting piece of work of a kind is replaced by a newer one of the same kind, which takes its
// turn: the replaced one is told instead of started, and kinds never replace one another.
TEST(Admission, UnGenreAttendUneSeuleFois) {
    Admission admission(1, 2);
    std::vector<std::string> demarres, remplaces;
    std::vector<Admission::Fin> fins;
    const auto admettre = [&](std::string nom, std::string genre) {
        return admission.admettre([&, nom](Admission::Fin fin) {
            demarres.push_back(nom);
            fins.push_back(std::move(fin));
        }, std::move(genre), [&, nom] { remplaces.push_back(nom); });
    };
    EXPECT_TRUE(admettre("a1", "a"));
    EXPECT_TRUE(admettre("a2", "a"));
    EXPECT_TRUE(admettre("a3", "a"));
    EXPECT_TRUE(admettre("b1", "b"));
    EXPECT_TRUE(admettre("a4", "a")) << "a waiting place of its kind is taken over, not a new one";
    EXPECT_FALSE(admettre("c1", "c"));
    EXPECT_FALSE(admettre("sans", "")) << "work of no kind replaces nothing";
    EXPECT_EQ(remplaces, (std::vector<std::string>{"a2", "a3"}));
    EXPECT_EQ(admission.en_attente(), 2u);

    auto fin = std::move(fins.at(0));
    fin();
    EXPECT_EQ(demarres, (std::vector<std::string>{"a1", "a4"})) << "the newer one waited in the replaced one's turn";
    fin = std::move(fins.at(1));
    fin();
    EXPECT_EQ(demarres.back(), "b1");
}

}  // namespace
}  // namespace quorlin::commun::admission
