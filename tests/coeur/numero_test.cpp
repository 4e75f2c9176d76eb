#include "coeur/numero.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::numero {
namespace {

TEST(Numero, ChiffresComposables) {
    struct Cas {
        std::string_view texte;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"(+33) 6 12-34-56-78", "+33612345678"},
        {"++33 6", "+336"},
        {"06+12", "0612"},
        {" *31#0692 ", "*31#0692"},
        {"\u00a0 0692\u3000", "0692"},
        {"+", std::nullopt},
        {"++", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"sip:15@standard", "15"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(chiffres_composables(c.texte), c.attendu);
    }
}

}  // namespace
}  // namespace quorlin::coeur::numero
