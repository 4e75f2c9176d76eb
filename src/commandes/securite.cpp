/*
 * Turns each page command on device security into one call on the native services, the core or the
 * account-service modules. A handler first obtains what it works on and returns that step's
 * refusal unchanged if it fails, then reads its arguments, makes the call and converts the outcome
 * into a command result. Biometric and device-key commands need the native services, lock-code and
 * session commands need the core, and the export download needs both. No state is kept here
 * between calls. Some bodies run inside a wrapper that replaces an exception with a sentence of
 * their own.
 */
#include "commandes/securite.hpp"

#include "commandes/outils.hpp"
#include "natif/securite.hpp"
#include "natif/services_natifs.hpp"
#include "securite/code_app.hpp"
#include "securite/requetes_v2.hpp"
#include "securite/session_v2.hpp"

#include <ctime>
#include <exception>

namespace quorlin::commandes::securite {
namespace {

namespace json = commun::json;
using natif::services_natifs::obtenir_services_natifs;
using outils::le_coeur;
using outils::valeur_ou_refus;

// A body whose failure is worded by its own command rather than "tâche interrompue".
template <class F>
ResultatCommande ou_sinon(std::string_view texte, F&& corps) {
    // Argument reads made inside the body are covered too, so an exception from one gets the same
    // sentence as an exception from the call itself.
    try {
        // The body runs before this function returns, so lambdas may capture the handler's locals
        // by reference. A refusal returned as a value passes through with its own text; only
        // exceptions are reworded.
        return corps();
    } catch (const std::exception&) {
        // The view is copied into a string because the error has to own its text. The exception's
        // own message is dropped here.
        return commun::erreur(std::string(texte));
    }
}

// The view points into the caller's string, so that string must outlive every use of the result.
// An absent text stays absent, while an empty text becomes a present, empty view.
std::optional<std::string_view> vue(const std::optional<std::string>& texte) {
    return texte ? std::optional<std::string_view>(*texte) : std::nullopt;
}

// Gives the day in the machine's time zone, so around midnight it can differ from the UTC day.
std::string date_locale() {
    const std::time_t maintenant = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills a local structure; plain localtime shares one static buffer between
    // threads, and the command using this date is registered as asynchronous.
    localtime_r(&maintenant, &local);
    // A four-digit year gives 10 characters, 11 with the terminator, which fits in the 16 bytes.
    char tampon[16] = {};
    std::strftime(tampon, sizeof tampon, "%Y-%m-%d", &local);
    return tampon;
}

}  // namespace

ResultatCommande biometrie_etat(ContexteCommande& contexte, const Arguments&) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    return valeur_ou_refus((*services)->lire_etat_biometrie());
}

ResultatCommande biometrie_confirmer(ContexteCommande& contexte, const Arguments& arguments) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    // The page's text goes through the preparation step first, and the system prompt gets the
    // prepared text rather than the raw argument.
    const auto raison = natif::securite::preparer_raison_confirmation(arguments.lire<std::string>("raison"));
    return valeur_ou_refus((*services)->demander_confirmation_biometrique(raison));
}

ResultatCommande cle_appareil_creer(ContexteCommande& contexte, const Arguments&) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    return valeur_ou_refus(natif::securite::creer_cle(**services));
}

ResultatCommande cle_appareil_etat(ContexteCommande& contexte, const Arguments&) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    return valeur_ou_refus(natif::securite::etat_cle(**services));
}

ResultatCommande cle_appareil_signer(ContexteCommande& contexte, const Arguments& arguments) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    // Kept in a named local because vue() only borrows the text, which must last until signing
    // returns.
    const auto raison = arguments.lire<std::optional<std::string>>("raison");
    return valeur_ou_refus(natif::securite::signer_defi(**services, arguments.lire<std::string>("defi"), vue(raison)));
}

ResultatCommande cle_appareil_effacer(ContexteCommande& contexte, const Arguments&) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    return outils::nul_ou_refus((*services)->effacer_cle_appareil());
}

ResultatCommande code_app_definir(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return ou_sinon("Le code n'a pas pu être enregistré.", [&] {
        const auto ancien = arguments.lire<std::optional<std::string>>("ancien");
        // The full quorlin:: prefix is needed: inside commandes::securite, a bare securite:: would
        // find this namespace instead of the core's. The former code is optional and reaches the
        // callee as nullopt when the page sends none.
        return outils::nul_ou_refus(quorlin::securite::code_app::code_app_definir(**coeur, arguments.lire<std::string>("code"), vue(ancien)));
    });
}

ResultatCommande code_app_verifier(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return ou_sinon("Le code n'a pas pu être vérifié.", [&] {
        return valeur_ou_refus(quorlin::securite::code_app::code_app_verifier(**coeur, arguments.lire<std::string>("code")));
    });
}

ResultatCommande code_app_effacer(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return ou_sinon("Le code n'a pas pu être retiré.", [&] {
        const auto ancien = arguments.lire<std::optional<std::string>>("ancien");
        return outils::nul_ou_refus(quorlin::securite::code_app::code_app_effacer(**coeur, vue(ancien)));
    });
}

ResultatCommande code_app_etat(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Nothing is read from the page and there is no wrapper, so an exception here leaves the
    // handler as it is, unlike in the three lock-code commands above.
    return valeur_ou_refus(quorlin::securite::code_app::code_app_etat(**coeur));
}

ResultatCommande v2_session(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return ou_sinon(quorlin::securite::session_v2::SESSION_NON_ENREGISTREE, [&] {
        const auto jeton = arguments.lire<std::optional<std::string>>("jeton");
        const auto compte = arguments.lire<std::optional<std::string>>("compteId");
        // Token and account are optional independently of each other, and v2_session receives each
        // absence as nullopt.
        return valeur_ou_refus(quorlin::securite::session_v2::v2_session(**coeur, vue(jeton), vue(compte)));
    });
}

ResultatCommande v2_session_etat(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return json::valeur(quorlin::securite::session_v2::lire_etat_session_mobile(*(*coeur)->coffre));
}

ResultatCommande v2_requete(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    quorlin::securite::requetes_v2::Paires paires;
    // An absent query leaves the list empty and the request still goes ahead.
    if (auto lues = arguments.lire<std::optional<std::vector<std::vector<std::string>>>>("requete")) {
        for (auto& paire : *lues) {
            // A pair must hold exactly a key and a value: [["page","2"]] gives one pair, while
            // [["page"]] refuses the whole command before any request is made.
            if (paire.size() != 2) return commun::erreur(std::string(quorlin::securite::requetes_v2::NON_PREVUE));
            // Moving is fine because the lists are this handler's own copy. Order and repeated
            // keys are kept.
            paires.emplace_back(std::move(paire[0]), std::move(paire[1]));
        }
    }
    return valeur_ou_refus(quorlin::securite::requetes_v2::v2_requete(
        **coeur, arguments.lire<std::string>("espace"), arguments.lire<std::string>("methode"),
        arguments.lire<std::string>("chemin"), paires, arguments.lire<std::optional<json::Valeur>>("corps")));
}

ResultatCommande v2_lire_piece(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    const auto espace = arguments.lire<std::optional<std::string>>("espace");
    return valeur_ou_refus(quorlin::securite::requetes_v2::v2_lire_piece(**coeur, arguments.lire<std::string>("url"), vue(espace)));
}

ResultatCommande v2_telecharger_export(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The core was checked first, so when both are unavailable the page sees the core's refusal.
    // No download starts unless both are there.
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    return valeur_ou_refus(
        quorlin::securite::requetes_v2::v2_telecharger_export(**coeur, **services, arguments.lire<std::string>("chemin"), date_locale()));
}

}  // namespace quorlin::commandes::securite
