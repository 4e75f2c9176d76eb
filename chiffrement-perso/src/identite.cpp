/*
 * Derives a fingerprint from an account id and its key, then presents it for comparison by two
 * people, either as digits to read aloud or as a code to scan. Both forms rest on the same
 * iterated hash, so a change to it alters the numbers and the codes alike. The digits are the same
 * on both sides, while the code depends on who shows it.
 */
#include "chiffrement_perso/identite.hpp"

#include <fmt/format.h>

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/primitives.hpp"

namespace quorlin::perso::identite {

namespace {

constexpr int ITERATIONS = 5200;
constexpr std::uint8_t VERSION_CODE = 0x01;

}  // namespace

Octets calculer_empreinte_securite(std::string_view compte_id, Vue cle) {
    Octets entree{0x00, 0x00};
    entree.insert(entree.end(), cle.begin(), cle.end());
    entree.insert(entree.end(), compte_id.begin(), compte_id.end());
    Octets h = primitives::sha512(entree);
    // Starts at 1 because the hash above is the first round: 5200 in all, with the key fed in
    // again each time.
    for (int i = 1; i < ITERATIONS; ++i) {
        h.insert(h.end(), cle.begin(), cle.end());
        h = primitives::sha512(h);
    }
    h.resize(TAILLE_EMPREINTE);
    return h;
}

std::string chiffres_empreinte(Vue empreinte) {
    std::string chiffres;
    for (std::size_t groupe = 0; groupe + 5 <= empreinte.size() && groupe < TAILLE_EMPREINTE;
         groupe += 5) {
        std::uint64_t n = 0;
        // Five bytes read big-endian, reduced to five digits: 00 00 01 86 A1 is 100001 and gives
        // "00001". The padding keeps groups at five characters, which the numbering below relies
        // on.
        for (std::size_t i = 0; i < 5; ++i) n = (n << 8) | empreinte[groupe + i];
        chiffres += fmt::format("{:05}", n % 100000);
    }
    return chiffres;
}

std::string calculer_numero_securite(const ParticipantSecurite& a, const ParticipantSecurite& b) {
    std::string da = chiffres_empreinte(calculer_empreinte_securite(a.compteId, a.cle));
    std::string db = chiffres_empreinte(calculer_empreinte_securite(b.compteId, b.cle));
    // Sorting the halves gives both people the same number, whoever is `a`.
    const std::string tout = db < da ? db + da : da + db;
    std::string numero;
    for (std::size_t i = 0; i < tout.size(); i += 5) {
        if (i) numero += ' ';
        numero.append(tout, i, 5);
    }
    return numero;
}

std::string construire_code_verification(const ParticipantSecurite& moi,
                                         const ParticipantSecurite& contact) {
    Octets code{VERSION_CODE};
    const Octets a = calculer_empreinte_securite(moi.compteId, moi.cle);
    const Octets b = calculer_empreinte_securite(contact.compteId, contact.cle);
    code.insert(code.end(), a.begin(), a.end());
    code.insert(code.end(), b.begin(), b.end());
    return encodage::encoder_base64_url(code);
}

bool verifier_code_scanne(std::string_view texte, const ParticipantSecurite& moi,
                          const ParticipantSecurite& contact) {
    auto octets = encodage::decoder_base64_url(texte);
    // The size is tested before the first byte is read, so an empty text is refused here.
    if (!octets || octets->size() != 1 + 2 * TAILLE_EMPREINTE || (*octets)[0] != VERSION_CODE)
        return false;
    const Octets attendu_contact = calculer_empreinte_securite(contact.compteId, contact.cle);
    const Octets attendu_moi = calculer_empreinte_securite(moi.compteId, moi.cle);
    const Vue recu(*octets);
    // The contact built this code, so their fingerprint comes first and ours second, the reverse
    // of the order used when we build one.
    return mls::octets::egaux(recu.subspan(1, TAILLE_EMPREINTE), attendu_contact) &&
           mls::octets::egaux(recu.subspan(1 + TAILLE_EMPREINTE, TAILLE_EMPREINTE), attendu_moi);
}

}  // namespace quorlin::perso::identite
