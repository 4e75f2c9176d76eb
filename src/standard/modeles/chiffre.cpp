/*
 * Decides whether a call-encryption block received as JSON can be adopted for a station, and
 * supplies the lookups and comparisons used on blocks already held. A block is first read into a
 * record, then refus_bloc_chiffrement holds its fields against the station's server and user, and
 * hands any certificate to verifier_certificat. Server names are compared through cle_serveur and
 * fingerprints through normaliser_empreinte, so case, surrounding blanks and colons do not make
 * two of them differ. No state is kept between calls.
 */
#include "standard/modeles/chiffre.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/texte.hpp"

#include <algorithm>

namespace quorlin::standard::modeles::chiffre {

std::optional<BlocChiffrement> bloc_chiffrement_depuis_json(const commun::json::Valeur& valeur) {
    if (!valeur.is_object()) return std::nullopt;
    auto trouve = valeur.find("chiffrement");
    if (trouve == valeur.end() || !trouve->is_object()) return std::nullopt;
    // A read failure becomes none as well, so the caller cannot tell a malformed block from an
    // absent one.
    auto bloc = commun::json::lire_valeur<BlocChiffrement>(*trouve);
    if (!bloc) return std::nullopt;
    return std::move(bloc).valeur();
}

bool adresse_stun_valide(std::string_view adresse) {
    constexpr std::size_t LONGUEUR_MAX = 200;
    if (adresse.size() > LONGUEUR_MAX) return false;
    std::string_view hote;
    if (adresse.starts_with("stun:"))
        hote = adresse.substr(5);
    else if (adresse.starts_with("stuns:"))
        hote = adresse.substr(6);
    else
        return false;
    // The empty test is needed because all_of is true for an empty range: "stun:" alone would pass
    // without it. "stun:[::1]:3478" passes, while a "?" or a space refuses the address.
    return !hote.empty() && std::ranges::all_of(hote, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    });
}

namespace {

constexpr std::string_view DEBUT_PEM = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view FIN_PEM = "-----END CERTIFICATE-----";

// Works on A-Z only, whatever the locale, so the bytes of a multi-byte UTF-8 character stay as
// they are.
char minuscule_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string minuscules_ascii(std::string_view texte) {
    std::string resultat(texte);
    for (char& c : resultat) c = minuscule_ascii(c);
    return resultat;
}

bool est_blanc_ascii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The DER bytes of one PEM certificate, or none.
std::optional<std::vector<std::uint8_t>> lire_pem(std::string_view texte) {
    texte = commun::texte::rogner(texte);
    if (!texte.starts_with(DEBUT_PEM)) return std::nullopt;
    const auto fin = texte.find(FIN_PEM, DEBUT_PEM.size());
    if (fin == std::string_view::npos) return std::nullopt;
    // Only blanks may follow the end marker, so a chain of several certificates is refused rather
    // than cut to its first.
    if (!commun::texte::rogner(texte.substr(fin + FIN_PEM.size())).empty()) return std::nullopt;
    const auto corps = texte.substr(DEBUT_PEM.size(), fin - DEBUT_PEM.size());
    // The end marker found is the first one, so dashes left in the body mean another marker, such
    // as a second BEGIN, came before it.
    if (corps.find("-----") != std::string_view::npos) return std::nullopt;
    std::string base64;
    for (char c : corps)
        if (!est_blanc_ascii(c)) base64 += c;
    auto der = commun::base64::decoder_base64(base64);
    // 0x30 is the DER tag of a SEQUENCE, the outer element of an X.509 certificate. The
    // certificate's contents are not parsed here.
    if (!der || der->size() < 17 || (*der)[0] != 0x30) return std::nullopt;
    return std::move(der).valeur();
}

}  // namespace

std::string cle_serveur(std::string_view serveur) { return minuscules_ascii(commun::texte::rogner(serveur)); }

// The pointer returned points into the caller's blocks and lasts only as long as they stay in
// place.
const BlocChiffrement* trouver_bloc_chiffrement(std::span<const BlocChiffrement> blocs,
                                               std::string_view serveur) {
    const auto cle = cle_serveur(serveur);
    for (const auto& bloc : blocs)
        if (cle_serveur(bloc.serveur) == cle) return &bloc;
    return nullptr;
}

std::optional<std::string> normaliser_empreinte(std::string_view empreinte) {
    std::string resultat;
    // Colons go wherever they stand: 32 pairs joined by 31 colons, 95 characters, come down to 64.
    // A blank inside the text stays and fails the hexadecimal test.
    for (char c : commun::texte::rogner(empreinte))
        if (c != ':') resultat += minuscule_ascii(c);
    const bool hexa = std::ranges::all_of(resultat, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (resultat.size() != 64 || !hexa) return std::nullopt;
    return resultat;
}

commun::Resultat<std::vector<std::uint8_t>> verifier_certificat(const BlocChiffrement& bloc) {
    auto der = lire_pem(bloc.certificat);
    if (!der) return commun::erreur("certificat illisible");
    const auto empreinte = normaliser_empreinte(bloc.empreinte);
    if (!empreinte) return commun::erreur("empreinte illisible");
    // The hash covers the decoded bytes, so the PEM text's line breaks do not affect it.
    if (commun::base64::encoder_hex(commun::crypto::sha256(*der)) != *empreinte)
        return commun::erreur("empreinte différente du certificat");
    return std::move(*der);
}

// Checks run in order and the first failure gives the reason.
std::optional<std::string> refus_bloc_chiffrement(const BlocChiffrement& bloc,
                                                  std::string_view serveur_poste,
                                                  std::string_view utilisateur) {
    if (bloc.version != 1) return "version inconnue";
    if (bloc.transport != "tls") return "transport autre que tls";
    if (bloc.mediaenc != "srtp-mand") return "chiffrement de la voix inconnu";
    // Without the empty test, a station with no server would match a block whose server is blank.
    if (commun::texte::rogner(serveur_poste).empty() || cle_serveur(serveur_poste) != cle_serveur(bloc.serveur))
        return "serveur différent de celui du poste";
    const std::string attendue = "sip:" + std::string(commun::texte::rogner(utilisateur)) + "@" +
                                 std::string(commun::texte::rogner(serveur_poste)) + ";transport=tls";
    if (minuscules_ascii(commun::texte::rogner(bloc.uri)) != minuscules_ascii(attendue))
        return "adresse du compte inattendue";
    // With no certificate supplied there is nothing to compare, and the fingerprint is not looked
    // at. An "autorite" block that does carry one goes through the same check as "epinglage".
    if (bloc.verification == "autorite" && commun::texte::rogner(bloc.certificat).empty()) return std::nullopt;
    if (bloc.verification == "autorite" || bloc.verification == "epinglage") {
        if (auto verifie = verifier_certificat(bloc); !verifie) return verifie.erreur();
        return std::nullopt;
    }
    return "vérification inconnue";
}

// The certificate's text, the uri and the other fields are not compared, so a change in those
// alone still returns true.
bool meme_confiance(const BlocChiffrement& ancien, const BlocChiffrement& nouveau) {
    return ancien.verification == nouveau.verification &&
           normaliser_empreinte(ancien.empreinte) == normaliser_empreinte(nouveau.empreinte) &&
           cle_serveur(ancien.serveur) == cle_serveur(nouveau.serveur);
}

std::string ecrire_blocs_chiffrement(std::span<const BlocChiffrement> blocs) {
    return commun::json::ecrire_joli(std::vector<BlocChiffrement>(blocs.begin(), blocs.end()));
}

}  // namespace quorlin::standard::modeles::chiffre
