// libFuzzer target over the MLS decoders. The first byte picks a structure, the rest is its
// encoding. A decoder must refuse or accept without fault, and what it accepts must encode back
// to the very same bytes: the encoding is canonical, so two readings of one message cannot
// differ.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mls/codec.hpp"
#include "mls/structures.hpp"
#include "mls/vecteurs.hpp"

namespace {

using namespace quorlin::mls;
using structures::ContentType;

void verifier_identique(const Resultat<Octets>& reencode, Vue octets) {
    if (reencode && !std::ranges::equal(*reencode, octets)) __builtin_trap();
}

// The decrypted content of a private message, read with the content type sent in clear.
Resultat<Octets> reencoder_contenu_prive(ContentType type, Vue octets) {
    auto contenu = codec::decoder<structures::PrivateMessageContent>(octets, type);
    if (!contenu) return erreur(std::move(contenu).erreur());
    return codec::encoder(*contenu, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    if (taille == 0) return 0;
    const auto& noms = vecteurs::noms_structures();
    constexpr ContentType TYPES[] = {ContentType::application, ContentType::proposal,
                                     ContentType::commit};
    std::size_t choix = donnees[0] % (noms.size() + std::size(TYPES));
    Vue octets(donnees + 1, taille - 1);
    if (choix < noms.size())
        verifier_identique(vecteurs::reencoder(noms[choix], octets), octets);
    else
        verifier_identique(reencoder_contenu_prive(TYPES[choix - noms.size()], octets), octets);
    return 0;
}
