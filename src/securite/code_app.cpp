/*
 * Stores, checks and removes a four-digit code whose hash and failure counter are separate vault
 * entries. The public operations take the lock in coeur.code_app before calling the helpers that
 * touch those entries. A check reads the counter, refuses if locked or waiting, validates the
 * record, writes the failure in advance, then hashes and compares; success erases the counter and
 * sets an in-memory mark. That mark, guarded by its own lock, lets verifier_ancien accept one
 * change without the old code.
 */
#include "securite/code_app.hpp"

#include "coffre/coffre.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "securite/session_v2.hpp"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

namespace quorlin::securite::code_app {
namespace {

namespace entrees = coffre::coffre::entrees;
namespace crypto = commun::crypto;
namespace json = commun::json;

// Seconds to wait, one step per failure from the third on; the last value repeats.
constexpr std::array<std::uint64_t, 5> ATTENTES_S = {30, 60, 300, 900, 3600};

std::uint64_t maintenant(Coeur& coeur) { return coeur.horloge->instant_ms().value_or(0); }

bool quatre_chiffres(std::string_view code) {
    return code.size() == 4 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

commun::Resultat<void> ecrire_essais(Coeur& coeur, const Essais& essais) {
    return coeur.coffre->ecrire(entrees::CODE_APP_ESSAIS, json::ecrire(essais));
}

// Every reader of the counter goes through here: a wait still running is re-based on this run's
// clock, so that a restart (whose clock starts again near zero) never shortens it.
commun::Resultat<Essais> lire_essais(Coeur& coeur) {
    auto lu = coeur.coffre->lire(entrees::CODE_APP_ESSAIS);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    // No entry means no failure yet, whereas an entry that cannot be parsed counts as ten
    // failures: damaging the counter locks the code instead of resetting it.
    if (!*lu) return Essais{};
    auto essais = json::lire<Essais>(**lu);
    if (!essais) return Essais{.erreurs = ECHECS_MAX, .restant_ms = 0, .repere_ms = std::nullopt};
    Essais e = std::move(essais).valeur();
    if (e.restant_ms > 0) {
        const std::uint64_t t = maintenant(coeur);
        bool change = false;
        if (!e.repere_ms) {
            e.repere_ms = t;
            change = true;
        } else if (*e.repere_ms > t) {
            // A mark ahead of the clock means the clock has restarted, so only the time `t` of
            // this run is deducted. With 60000 ms left, a mark of 500000 and t = 4000, 56000 ms
            // remain and the mark becomes 4000.
            e.restant_ms = e.restant_ms > t ? e.restant_ms - t : 0;
            e.repere_ms = t;
            change = true;
        }
        // Written only when re-based. The result of the write is ignored because `e` already holds
        // the values this call needs.
        if (change) (void)ecrire_essais(coeur, e);
    }
    return e;
}

// Computes what is left without storing it: 30000 ms marked at 100000 leaves 18000 at 112000. The
// comparisons come before the subtractions because unsigned values would wrap below zero.
std::uint64_t restant(Coeur& coeur, const Essais& e) {
    const std::uint64_t t = maintenant(coeur);
    if (!e.repere_ms) return e.restant_ms;
    const std::uint64_t ecoule = t >= *e.repere_ms ? t - *e.repere_ms : t;
    return e.restant_ms > ecoule ? e.restant_ms - ecoule : 0;
}

// Turns the remaining monotonic wait into a wall-clock date for display; the wait itself never
// depends on the wall clock. None means no wait is running.
std::optional<std::int64_t> calculer_blocage(Coeur& coeur, const Essais& e) {
    const std::uint64_t reste = restant(coeur, e);
    if (reste == 0) return std::nullopt;
    const std::int64_t mur = coeur.horloge->horodatage_ms();
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    // Tested before adding, since signed overflow is undefined; the first comparison also keeps
    // the cast in the second one in range.
    if (reste > static_cast<std::uint64_t>(MAX) || mur > MAX - static_cast<std::int64_t>(reste)) return MAX;
    return mur + static_cast<std::int64_t>(reste);
}

// The stored record, checked whole before anything is counted: version, salt, hash and costs.
struct Empreinte {
    EmpreinteRangee rangee;
    crypto::Octets sel;
    crypto::OctetsSecrets empreinte;
};

commun::Resultat<Empreinte> lire_empreinte(std::string_view texte) {
    auto lu = json::lire<EmpreinteRangee>(texte);
    if (!lu || lu->v != 1) return commun::erreur(std::string(CODE_ILLISIBLE));
    auto sel = commun::base64::decoder_base64(lu->sel);
    auto empreinte = commun::base64::decoder_base64(lu->empreinte);
    // Argon2 needs at least 8 bytes of salt, and 32 is the length hacher produces, so the later
    // comparison is between equal lengths.
    if (!sel || sel->size() < 8 || !empreinte || empreinte->size() != 32)
        return commun::erreur(std::string(CODE_ILLISIBLE));
    const auto& r = *lu;
    // Argon2 requires at least 8 KiB of memory per lane. `8ull` makes the product 64-bit, so a
    // huge `p` cannot wrap around and pass the test.
    if (r.p < 1 || r.p > 16'777'215 || r.t < 1 || r.m < 8 || r.m < 8ull * r.p || r.m > MEMOIRE_MAX_KIO ||
        r.t > PASSES_MAX || r.p > VOIES_MAX)
        return commun::erreur(std::string(PARAMETRES_INVALIDES));
    return Empreinte{std::move(lu).valeur(), std::move(sel).valeur(),
                     crypto::OctetsSecrets(std::move(empreinte).valeur())};
}

commun::Resultat<crypto::OctetsSecrets> hacher(std::string_view code, crypto::VueOctets sel, std::uint32_t m,
                                               std::uint32_t t, std::uint32_t p) {
    crypto::OctetsSecrets sortie(32);
    // The library takes passes before memory, the reverse of this function's own parameters;
    // swapping them would still compile and give another hash.
    const int rc = argon2id_hash_raw(t, m, p, code.data(), code.size(), sel.data(), sel.size(), sortie.data(),
                                     sortie.size());
    if (rc != ARGON2_OK) return commun::erreur(std::string(DERIVATION_IMPOSSIBLE));
    return sortie;
}

// Looks at presence only: a record that lire_empreinte would refuse still counts as a code being
// set.
commun::Resultat<bool> tester_code_present(Coeur& coeur) {
    auto lu = coeur.coffre->lire(entrees::CODE_APP);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    return lu->has_value();
}

void poser_marque(Coeur& coeur, std::optional<InstantMonotone> marque) {
    std::lock_guard garde(coeur.code_app.marque_deverrouillage.verrou);
    coeur.code_app.marque_deverrouillage.valeur = marque;
}

// The lock-code lock is held.
commun::Resultat<Verification> verifier_sous_verrou(Coeur& coeur, std::string_view code) {
    auto lu = lire_essais(coeur);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    const Essais essais = *lu;
    // Answered before the code is looked at, so even the right code is refused once locked.
    if (essais.erreurs >= ECHECS_MAX)
        return Verification{.ok = false, .bloqueJusqua = std::nullopt, .essaisRestants = 0, .verrouille = true};
    // An attempt made during a wait is neither checked nor counted, and does not extend the wait.
    if (auto blocage = calculer_blocage(coeur, essais))
        return Verification{.ok = false, .bloqueJusqua = blocage, .essaisRestants = ECHECS_MAX - essais.erreurs,
                            .verrouille = false};
    // A malformed code, a missing record or an unreadable one returns an error before the counter
    // is written, so it costs no attempt.
    if (!quatre_chiffres(code)) return commun::erreur(std::string(FORMAT));
    auto stocke = coeur.coffre->lire(entrees::CODE_APP);
    if (!stocke) return commun::erreur(std::move(stocke).erreur());
    if (!*stocke) return commun::erreur(std::string(AUCUN_CODE));
    auto empreinte = lire_empreinte(**stocke);
    if (!empreinte) return commun::erreur(std::move(empreinte).erreur());

    // Counted before it is checked: a crash in between costs the attempt, never gives it back.
    const Essais compte{.erreurs = essais.erreurs + 1, .restant_ms = attente_apres_echec_ms(essais.erreurs),
                        .repere_ms = maintenant(coeur)};
    // If the count cannot be stored, the code is not tested: otherwise guesses would be free
    // whenever the vault refuses writes. With 2 failures before, this stores 3 and a 30 s wait.
    if (auto ecrit = ecrire_essais(coeur, compte); !ecrit) return commun::erreur(std::move(ecrit).erreur());

    const auto& r = empreinte->rangee;
    auto calcule = hacher(code, empreinte->sel, r.m, r.t, r.p);
    if (!calcule) return commun::erreur(std::move(calcule).erreur());
    // The comparison time does not reveal how many leading bytes match.
    const bool egal = crypto::egaux_temps_constant(calcule->vue(), empreinte->empreinte.vue());
    calcule->vider();
    if (egal) {
        (void)coeur.coffre->effacer(entrees::CODE_APP_ESSAIS);
        // Opens the window in which verifier_ancien accepts a change without the old code.
        poser_marque(coeur, maintenant(coeur));
        return Verification{.ok = true, .bloqueJusqua = std::nullopt, .essaisRestants = std::nullopt,
                            .verrouille = false};
    }
    // The tenth failure reports the lock and no date, because no wait ends it. The fourth gives a
    // date 60 s ahead and 6 attempts left.
    const bool verrouille = compte.erreurs >= ECHECS_MAX;
    return Verification{.ok = false,
                        .bloqueJusqua = verrouille ? std::nullopt : calculer_blocage(coeur, compte),
                        .essaisRestants = compte.erreurs >= ECHECS_MAX ? 0 : ECHECS_MAX - compte.erreurs,
                        .verrouille = verrouille};
}

// The lock-code lock is held.
commun::Resultat<void> verifier_ancien(Coeur& coeur, std::optional<std::string_view> ancien) {
    auto present = tester_code_present(coeur);
    if (!present) return commun::erreur(std::move(present).erreur());
    // With no code set there is nothing to prove.
    if (!*present) return {};
    if (ancien) {
        // The old code goes through the same counted check as an unlock, so this path offers no
        // extra guesses.
        auto v = verifier_sous_verrou(coeur, *ancien);
        if (!v) return commun::erreur(std::move(v).erreur());
        if (v->verrouille) return commun::erreur(std::string(VERROUILLE));
        if (!v->ok) return commun::erreur(std::string(ANCIEN_FAUX));
        return {};
    }
    std::optional<InstantMonotone> marque;
    {
        std::lock_guard garde(coeur.code_app.marque_deverrouillage.verrou);
        // Taken and cleared in one step under its lock, whatever the outcome: one mark serves one
        // request, and an expired one is dropped too.
        marque = std::exchange(coeur.code_app.marque_deverrouillage.valeur, std::nullopt);
    }
    const std::uint64_t t = maintenant(coeur);
    // `t >= *marque` keeps the unsigned subtraction from wrapping. A mark at 100000 is accepted at
    // 159999 and refused at 160000.
    if (marque && t >= *marque && t - *marque < FENETRE_DEVERROUILLAGE_MS) return {};
    return commun::erreur(std::string(ANCIEN_REQUIS));
}

// The lock-code lock is held.
commun::Resultat<void> supprimer(Coeur& coeur) {
    // The mark goes first, so no unlock made before the removal can authorise a later change. If
    // erasing the counter fails, the code entry is left in place.
    poser_marque(coeur, std::nullopt);
    if (auto r = coeur.coffre->effacer(entrees::CODE_APP_ESSAIS); !r) return r;
    return coeur.coffre->effacer(entrees::CODE_APP);
}

// The account that owns the local data, else the signed-in session's; none when neither.
commun::Resultat<std::optional<std::string>> compte_titulaire(Coeur& coeur) {
    // Returns the stored entry alone; code_app_definir consults the session's compteId itself when
    // this is absent.
    auto lu = coeur.coffre->lire(entrees::COMPTE_TITULAIRE);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    return std::move(lu).valeur();
}

}  // namespace

// Reads four characters without checking the length, so callers must validate the format first.
bool code_app_faible(std::string_view code) {
    const int d[4] = {code[0] - '0', code[1] - '0', code[2] - '0', code[3] - '0'};
    if (d[0] == d[1] && d[1] == d[2] && d[2] == d[3]) return true;
    // Each flag survives only if every step is exactly one: "3456" rises and "9876" falls, but
    // "7890" is no run because 9 to 0 does not wrap.
    bool monte = true, descend = true;
    for (int i = 1; i < 4; ++i) {
        monte = monte && d[i] == d[i - 1] + 1;
        descend = descend && d[i] == d[i - 1] - 1;
    }
    if (monte || descend) return true;
    if (d[0] == d[2] && d[1] == d[3]) return true;
    for (std::string_view connu : {"1004", "1122", "2580", "0852"})
        if (code == connu) return true;
    // Read as a number, "1987" is refused while "1939" and "2031" pass this test.
    const int valeur = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
    return valeur >= 1940 && valeur <= 2030;
}

std::uint64_t attente_apres_echec_ms(std::uint32_t avant) {
    // Also protects the subtraction below, which would wrap for 0 or 1. Two earlier failures give
    // 30 s, three give 60 s, and six or more give 3600 s.
    if (avant < 2) return 0;
    const std::size_t rang = std::min<std::size_t>(avant - 2, ATTENTES_S.size() - 1);
    return ATTENTES_S[rang] * 1000;
}

commun::Resultat<void> code_app_definir(Coeur& coeur, std::string_view code, std::optional<std::string_view> ancien) {
    auto titulaire = compte_titulaire(coeur);
    if (!titulaire) return commun::erreur(std::move(titulaire).erreur());
    // A code needs an account behind it, either the stored owner or the one in the session state.
    if (!*titulaire && !session_v2::lire_etat_session_mobile(*coeur.coffre).compteId)
        return commun::erreur(std::string(SESSION_REQUISE));
    // Must precede code_app_faible, which indexes four digits.
    if (!quatre_chiffres(code)) return commun::erreur(std::string(FORMAT));
    if (code_app_faible(code)) return commun::erreur(std::string(FAIBLE));
    {
        std::lock_guard verrou(coeur.code_app.verrou);
        auto essais = lire_essais(coeur);
        if (!essais) return commun::erreur(std::move(essais).erreur());
        if (essais->erreurs >= ECHECS_MAX) return commun::erreur(std::string(VERROUILLE));
        // Past failures alone do not block a change; only a wait still running does.
        if (restant(coeur, *essais) > 0) return commun::erreur(std::string(BLOQUE));
        if (auto permis = verifier_ancien(coeur, ancien); !permis) return permis;

        // A fresh salt for each definition, so the same code set twice gives different records.
        const auto sel = crypto::octets_aleatoires(16);
        auto empreinte = hacher(code, sel, coeur.code_app.memoire_kio, coeur.code_app.passes, coeur.code_app.voies);
        if (!empreinte) return commun::erreur(std::move(empreinte).erreur());
        // The costs are stored beside the hash so that verification repeats the same derivation
        // even if the configured costs change later. They must stay within the MAX constants, or
        // lire_empreinte will refuse the record.
        const EmpreinteRangee rangee{.v = 1,
                                     .m = coeur.code_app.memoire_kio,
                                     .t = coeur.code_app.passes,
                                     .p = coeur.code_app.voies,
                                     .sel = commun::base64::encoder_base64(sel),
                                     .empreinte = commun::base64::encoder_base64(empreinte->vue())};
        // Cleared only once its base64 form is in the record.
        empreinte->vider();
        if (auto ecrit = coeur.coffre->ecrire(entrees::CODE_APP, json::ecrire(rangee)); !ecrit) return ecrit;
    }
    // Read again after the hash and the vault write, so an owner recorded meanwhile is not
    // overwritten. The session's account becomes the owner only when none is stored.
    auto relu = compte_titulaire(coeur);
    if (!relu) return commun::erreur(std::move(relu).erreur());
    if (!*relu) {
        if (auto compte = session_v2::lire_etat_session_mobile(*coeur.coffre).compteId)
            return coeur.coffre->ecrire(entrees::COMPTE_TITULAIRE, *compte);
    }
    return {};
}

commun::Resultat<Verification> code_app_verifier(Coeur& coeur, std::string_view code) {
    std::lock_guard verrou(coeur.code_app.verrou);
    return verifier_sous_verrou(coeur, code);
}

commun::Resultat<void> code_app_effacer(Coeur& coeur, std::optional<std::string_view> ancien) {
    std::lock_guard verrou(coeur.code_app.verrou);
    auto essais = lire_essais(coeur);
    if (!essais) return commun::erreur(std::move(essais).erreur());
    if (essais->erreurs >= ECHECS_MAX) return commun::erreur(std::string(VERROUILLE));
    // Stricter than code_app_definir: a single counted failure blocks the removal even after its
    // wait has ended. A successful verification, which erases the counter, is needed first.
    if (essais->erreurs > 0) return commun::erreur(std::string(BLOQUE));
    if (auto permis = verifier_ancien(coeur, ancien); !permis) return permis;
    return supprimer(coeur);
}

commun::Resultat<EtatCode> code_app_etat(Coeur& coeur) {
    std::lock_guard verrou(coeur.code_app.verrou);
    auto present = tester_code_present(coeur);
    if (!present) return commun::erreur(std::move(present).erreur());
    // This query can write to the vault, since lire_essais stores a re-based wait.
    auto essais = lire_essais(coeur);
    if (!essais) return commun::erreur(std::move(essais).erreur());
    const bool verrouille = essais->erreurs >= ECHECS_MAX;
    return EtatCode{.defini = *present,
                    .bloqueJusqua = verrouille ? std::nullopt : calculer_blocage(coeur, *essais),
                    .verrouille = verrouille};
}

commun::Resultat<bool> tester_code_app_ou_essais(Coeur& coeur) {
    std::lock_guard verrou(coeur.code_app.verrou);
    auto code = tester_code_present(coeur);
    // Returns at once on an error or when a code exists; the counter matters only without a code.
    if (!code || *code) return code;
    // Read directly, not through lire_essais, because presence is the whole question: an
    // unparsable counter still answers true.
    auto essais = coeur.coffre->lire(entrees::CODE_APP_ESSAIS);
    if (!essais) return commun::erreur(std::move(essais).erreur());
    return essais->has_value();
}

// Asks for no old code and ignores the counter, so it works on a locked code too; the right to
// call it must be established by the caller.
commun::Resultat<void> retirer_code_app(Coeur& coeur) {
    std::lock_guard verrou(coeur.code_app.verrou);
    return supprimer(coeur);
}

}  // namespace quorlin::securite::code_app
