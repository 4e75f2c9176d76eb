/*
 * Builds the pause and forwarding settings as a JSON body, sends them to the switchboard and
 * records the outcome in the core. synchroniser_confort composes the body under the main lock,
 * compares its summary with the last one recorded and starts a task; envoyer_confort does the
 * network call in that task without the lock, then takes it again to store the result. The
 * recorded summary links the two: it is set before the push and cleared when that push fails, so
 * the next call tries again.
 */
#include "coeur/confort.hpp"

#include "coeur/acces_standard.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/journaliseur.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quorlin::coeur::confort {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";

namespace json = commun::json;
using namespace std::chrono_literals;

constexpr auto DELAI_CONFORT = 8s;
constexpr std::int64_t PAUSE_MINUTES_MAX = 720;

}  // namespace

std::optional<std::string> numero_mobile_valide(std::string_view texte) {
    // Tested on the raw text, before anything is copied, so separators count towards the limit.
    if (texte.size() > MOBILE_LONGUEUR_MAX) return std::nullopt;
    std::string nettoye;
    for (char c : texte)
        if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') nettoye.push_back(c);
    // Skips all leading "+" signs, however many; a text that is empty or holds nothing else gives
    // npos and is refused. From here on, whatever follows the signs is known to be digits.
    const auto chiffres = nettoye.find_first_not_of('+');
    if (chiffres == std::string::npos) return std::nullopt;
    for (std::size_t i = chiffres; i < nettoye.size(); ++i)
        if (nettoye[i] < '0' || nettoye[i] > '9') return std::nullopt;

    // "+33 6 39 98 00 01" leaves 11 digits after the sign and is kept as "+33639980001". Every "+"
    // text is settled in this block, so the "00" rewrite below calls the function again once at
    // most.
    if (nettoye.starts_with('+')) {
        const std::string_view reste = std::string_view(nettoye).substr(1);
        // One "+" only: what follows it must be the digits themselves.
        if (reste.size() < 8 || reste.size() > 15 || reste.starts_with('+') || reste.starts_with('0') ||
            reste.starts_with("338"))
            return std::nullopt;
        return nettoye;
    }
    // Appended rather than "+" + substr: g++ 12 at -O2 warns falsely (restrict) on the latter.
    if (nettoye.starts_with("00")) return numero_mobile_valide(std::string("+").append(nettoye, 2));
    // Signs were dealt with above, so ten characters here are ten digits: "06 39 98 00 01" gives
    // "0639980001".
    if (nettoye.size() == 10 && (nettoye.starts_with("06") || nettoye.starts_with("07"))) return nettoye;
    return std::nullopt;
}

// The summary holds the absolute end of the pause, not the minutes left, so time passing does not
// look like a change of settings. It also holds the cleaned mobile number, so retyping it with
// other spaces changes nothing.
Confort composer_confort(const coffre::reglages::Reglages& reglages, commun::temps::Instant maintenant) {
    const auto& fin = reglages.nePasDerangerJusqua;
    // The field takes three forms: false for no pause, an object with null minutes for a pause
    // without an end, and an object with a number for one that ends.
    json::Valeur pause = false;
    if (reglages.nePasDeranger && (!fin || *fin > maintenant)) {
        json::Valeur minutes = nullptr;
        if (fin) {
            const auto secondes = std::chrono::floor<std::chrono::seconds>(*fin - maintenant).count();
            // Adding 59 before dividing rounds up: 90 seconds give 149 / 60 = 2 minutes. Less than
            // a second left floors to 0 and is raised to 1; 13 hours give 780 and are cut to 720.
            minutes = std::clamp<std::int64_t>((secondes + 59) / 60, 1, PAUSE_MINUTES_MAX);
        }
        pause = json::Valeur::object();
        pause["minutes"] = std::move(minutes);
    }
    const auto mobile = numero_mobile_valide(reglages.mobileRenvoi);
    json::Valeur renvoi = nullptr;
    if (mobile) {
        renvoi = json::Valeur::object();
        renvoi["actif"] = reglages.renvoiMobileSiSansReponse;
        renvoi["mobile"] = *mobile;
    }
    json::Valeur corps = json::Valeur::object();
    corps["pause"] = std::move(pause);
    corps["renvoi"] = std::move(renvoi);
    // "-" cannot be an RFC 3339 date-time: an absent end never reads as one.
    return {json::ecrire(corps),
            fmt::format("{}|{}|{}|{}", reglages.nePasDeranger,
                        fin ? commun::temps::rfc3339_utc(*fin) : std::string("-"), mobile.value_or(""),
                        reglages.renvoiMobileSiSansReponse)};
}

std::optional<std::string> issue_confort(std::optional<std::uint16_t> statut, std::string_view corps) {
    if (!statut) return std::string(CONFORT_INJOIGNABLE);
    switch (*statut) {
        case 200: return std::nullopt;
        // The switchboard's own explanation is preferred when the body is an object with a text
        // under "erreur"; any other body falls back to the general refusal.
        case 400: {
            auto valeur = json::analyser(corps);
            if (valeur && valeur->is_object()) {
                auto erreur = valeur->find("erreur");
                if (erreur != valeur->end() && erreur->is_string()) return erreur->get<std::string>();
            }
            return std::string(CONFORT_REFUSE);
        }
        case 401: return std::string(CONFORT_IDENTIFIANTS);
        case 404: return std::string(CONFORT_NON_GERE);
        case 429: return std::string(CONFORT_TROP_ESSAIS);
        default: return fmt::format("Le standard a répondu {}.", *statut);
    }
}

void synchroniser_confort(coeur::Coeur& coeur, bool forcer) {
    auto lien = acces_standard::obtenir_lien_poste(coeur);
    if (!lien) return;
    // The task outlives this call, so it needs shared ownership of the core; if none can be had,
    // nothing is sent.
    auto partage = coeur.weak_from_this().lock();
    if (!partage) return;
    Confort confort;
    {
        std::lock_guard verrou(coeur.verrou);
        const commun::temps::Instant maintenant{std::chrono::milliseconds(coeur.horloge->horodatage_ms())};
        confort = composer_confort(coeur.etat.reglages, maintenant);
        auto& dernier = coeur.etat.lien.dernier_confort_envoye;
        if (!forcer && dernier == confort.resume) return;
        // Recorded before the push has an answer, so a second call with the same settings
        // meanwhile does not send them twice.
        dernier = confort.resume;
    }
    // The task owns its data through copies and moves, since the locals here are gone when it
    // runs; `partage` keeps the core alive until then.
    coeur.taches.lancer([partage, adresse = lien->origine + std::string(CHEMIN_CONFORT), compte = std::move(lien->compte),
                         confort = std::move(confort)]() mutable {
        envoyer_confort(partage, std::move(adresse), std::move(compte), std::move(confort.corps),
                        std::move(confort.resume));
    });
}

void envoyer_confort(const std::shared_ptr<coeur::Coeur>& coeur, std::string adresse,
                     coffre::comptes::CompteStandard compte, std::string corps, std::string resume) {
    // Without the link's clients the push is one that got no answer.
    std::optional<std::string> echec = issue_confort(std::nullopt, {});
    const auto construire_client = acces_standard::acces_standard().client;
    // A missing factory, a null client or a request without a response all leave `echec` at its
    // first value, the "no answer" text.
    if (auto client = construire_client ? construire_client(DELAI_CONFORT) : nullptr) {
        commun::http::Requete requete;
        requete.methode = "PUT";
        requete.url = std::move(adresse);
        requete.entetes.ajouter("authorization", acces_standard::composer_autorisation(compte));
        requete.entetes.ajouter("content-type", "application/json");
        requete.corps_texte(corps);
        if (auto reponse = client->executer(std::move(requete))) echec = issue_confort(reponse->statut, reponse->texte());
    }
    if (echec) commun::journaliseur::journal_avert(CIBLE, "confort du poste non synchronisé : {}", *echec);
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // Only the latest push may clear the summary, so that the next call sends again.
        if (echec && etat.lien.dernier_confort_envoye == resume) etat.lien.dernier_confort_envoye.reset();
        // Both fields are written under the same lock, so a reader holding it cannot see a failure
        // text beside a synchronised flag.
        etat.confort_detail = echec;
        etat.confort_synchronise = !echec;
    }
    etat_interface::publier_etat(*coeur);
}

}  // namespace quorlin::coeur::confort
