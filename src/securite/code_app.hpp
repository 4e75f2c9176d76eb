#pragma once
// The application lock code: a personal 4-digit code whose salted Argon2id hash and failure
// counter live in the vault. Weak codes are refused, guessing is slowed by growing waits measured
// on the running program's monotonic clock (time with the program stopped never counts), and the
// tenth failure locks the code for good: only a verified sign-in (session_v2) removes it then.
//
// Refusals are the upper-case words the page turns into sentences (FORMAT, FAIBLE, …). Every
// operation holds the lock-code lock for its whole duration, so a check, its counting, the hash
// and the vault writes are one step. The hash runs on the caller's thread: never the main one.

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::securite::code_app {

using coeur::coeur::Coeur;
using coeur::coeur::InstantMonotone;

using commun::json::champ;

inline constexpr std::string_view SESSION_REQUISE = "SESSION_REQUISE";
inline constexpr std::string_view FORMAT = "FORMAT";
inline constexpr std::string_view FAIBLE = "FAIBLE";
inline constexpr std::string_view ANCIEN_FAUX = "ANCIEN_FAUX";
inline constexpr std::string_view ANCIEN_REQUIS = "ANCIEN_REQUIS";
inline constexpr std::string_view AUCUN_CODE = "AUCUN_CODE";
inline constexpr std::string_view VERROUILLE = "VERROUILLE";
inline constexpr std::string_view BLOQUE = "BLOQUE";
inline constexpr std::string_view CODE_ILLISIBLE = "code illisible";
inline constexpr std::string_view PARAMETRES_INVALIDES = "paramètres de dérivation invalides";
inline constexpr std::string_view DERIVATION_IMPOSSIBLE = "dérivation impossible";

// Failures that lock the code, and how long a fresh unlock lets the code change without the old.
inline constexpr std::uint32_t ECHECS_MAX = 10;
inline constexpr std::uint64_t FENETRE_DEVERROUILLAGE_MS = 60'000;

// The stored costs are those written for new codes at most: a record asking for more is
// refused rather than run (a tampered record must not make every unlock allocate gigabytes).
inline constexpr std::uint32_t MEMOIRE_MAX_KIO = 19456;
inline constexpr std::uint32_t PASSES_MAX = 2;
inline constexpr std::uint32_t VOIES_MAX = 1;

// `code-app`.
struct EmpreinteRangee {
    std::uint8_t v = 1;
    std::uint32_t m = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::string sel;        // standard base64
    std::string empreinte;  // standard base64 of 32 bytes
};
inline constexpr auto champs(const EmpreinteRangee*) {
    using R = EmpreinteRangee;
    return std::tuple{champ("v", &R::v), champ("m", &R::m), champ("t", &R::t), champ("p", &R::p),
                      champ("sel", &R::sel), champ("empreinte", &R::empreinte)};
}
inline constexpr commun::json::OptionsRecord options_record(const EmpreinteRangee*) {
    return {.nom = "EmpreinteRangee"};
}

// `code-app-essais`: the failures since the last success, and the wait that remained when the
// mark (a monotonic reading) was taken.
struct Essais {
    std::uint32_t erreurs = 0;
    std::uint64_t restant_ms = 0;
    std::optional<std::uint64_t> repere_ms;
    bool operator==(const Essais&) const = default;
};
inline constexpr auto champs(const Essais*) {
    using R = Essais;
    return std::tuple{champ("erreurs", &R::erreurs), champ("restant_ms", &R::restant_ms),
                      champ("repere_ms", &R::repere_ms)};
}
inline constexpr commun::json::OptionsRecord options_record(const Essais*) { return {.nom = "Essais"}; }

// The answer of a verification; `bloqueJusqua` is wall-clock milliseconds since 1970.
struct Verification {
    bool ok = false;
    std::optional<std::int64_t> bloqueJusqua;
    std::optional<std::uint32_t> essaisRestants;
    bool verrouille = false;
    bool operator==(const Verification&) const = default;
};
inline constexpr auto champs(const Verification*) {
    using R = Verification;
    return std::tuple{champ("ok", &R::ok), champ("bloqueJusqua", &R::bloqueJusqua),
                      champ("essaisRestants", &R::essaisRestants), champ("verrouille", &R::verrouille)};
}
inline constexpr commun::json::OptionsRecord options_record(const Verification*) {
    return {.nom = "Verification"};
}

struct EtatCode {
    bool defini = false;
    std::optional<std::int64_t> bloqueJusqua;
    bool verrouille = false;
    bool operator==(const EtatCode&) const = default;
};
inline constexpr auto champs(const EtatCode*) {
    using R = EtatCode;
    return std::tuple{champ("defini", &R::defini), champ("bloqueJusqua", &R::bloqueJusqua),
                      champ("verrouille", &R::verrouille)};
}
inline constexpr commun::json::OptionsRecord options_record(const EtatCode*) { return {.nom = "EtatCode"}; }

// All four digits equal, a run up or down, "abab", a few well-known codes, or a year 1940-2030.
// The code is already 4 ASCII digits.
bool code_app_faible(std::string_view code);

// The wait after the failure being recorded, `avant` failures having been counted before it.
std::uint64_t attente_apres_echec_ms(std::uint32_t avant);

commun::Resultat<void> code_app_definir(Coeur& coeur, std::string_view code, std::optional<std::string_view> ancien);
commun::Resultat<Verification> code_app_verifier(Coeur& coeur, std::string_view code);
commun::Resultat<void> code_app_effacer(Coeur& coeur, std::optional<std::string_view> ancien);
commun::Resultat<EtatCode> code_app_etat(Coeur& coeur);

// For the account session: whether a code or only its counter is stored, and the removal of both
// (and of the unlock mark).
commun::Resultat<bool> tester_code_app_ou_essais(Coeur& coeur);
commun::Resultat<void> retirer_code_app(Coeur& coeur);

}  // namespace quorlin::securite::code_app
