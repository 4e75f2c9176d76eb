#include "commun/admission.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorlin::commun::admission
