/*
 * Works out what a finished call leaves behind: its outcome and duration, the outgoing event, the
 * history line and the hand-over of its recording. clore_appel leads: it marks the call as ended,
 * builds the actions from it, then unties the calls linked to it by a transfer or a conference.
 * The calls are changed in place, while outside effects are only returned as actions for the
 * caller to execute. The end instant and reason must be set first, because the other functions
 * read them from the call.
 */
#include "coeur/fin_appel.hpp"

#include "coeur/numero.hpp"
#include "coeur/vues_annuaire.hpp"
#include "commun/texte.hpp"

#include <algorithm>
#include <chrono>

namespace quorlin::coeur::fin_appel {
namespace {

using appel::Appel;
using appel::PhaseAppel;
using appel::SensAppel;
using historique::IssueAppel;
using vues_annuaire::minuscules;

// One day in seconds, the ceiling that keeps a wrong clock or pick-up time from recording an
// absurd duration.
constexpr std::int64_t DUREE_MAX = 86'400;

// Returns a pointer into the vector, valid only while no call is added or removed; null when the
// id is unknown.
Appel* premier(std::vector<Appel>& appels, std::string_view id) {
    for (auto& a : appels)
        if (a.id == id) return &a;
    return nullptr;
}

}  // namespace

// Reads a SIP code only when it is the first word and has three digits: "486 Busy Here" gives
// "occupé", "480 Temporarily Unavailable" gives "injoignable", and a bare "Busy" gives nothing.
std::optional<std::string> motif_echec(std::string_view raison) {
    const auto m = commun::texte::mots(raison);
    if (m.empty() || m.front().size() != 3) return std::nullopt;
    const std::string_view code = m.front();
    // Comparing text works here as comparing numbers would, since both sides have three
    // characters. The digit test is still needed: "4a0" lies between the two bounds.
    if (code < "400" || code > "699" || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Cancelled by us, or our own credentials refused: nothing the callee did.
    if (code == "487" || code == "401" || code == "407") return std::nullopt;
    if (code == "404" || code == "410" || code == "484" || code == "604") return "inconnu";
    if (code == "486" || code == "600") return "occupé";
    if (code == "403" || code == "488" || code == "603" || code == "606") return "refusé";
    return "injoignable";
}

// Keeps an address to call back only when the number cannot be dialled as it stands, that is when
// reducing it to dialable characters changes it. The remote address "<sip:abc@hote;transport=tcp>"
// then gives "sip:abc@hote".
std::optional<std::string> adresse_de_rappel(const Appel& appel) {
    if (!appel.numero || numero::chiffres_composables(*appel.numero) == appel.numero) return std::nullopt;
    std::string_view u = commun::texte::rogner(appel.uriDistante);
    if (const auto i = u.find('<'); i != std::string_view::npos) u.remove_prefix(i + 1);
    // Cuts the closing bracket, parameters and headers. If none is present, find_first_of gives
    // npos and the whole text stays.
    u = u.substr(0, u.find_first_of(">;?"));
    if (!u.starts_with("sip:") && !u.starts_with("sips:")) return std::nullopt;
    if (u.find('@') == std::string_view::npos) return std::nullopt;
    return std::string(u);
}

// A readable pick-up instant decides first, so an answered call is Abouti whatever its end reason.
// Picked up at 10:00:00 and ended at 10:01:30.9, it lasts 90 seconds; an end before the pick-up
// gives 0. An unreadable instant falls through to the unanswered outcomes.
Issue calculer_issue_appel(const Appel& appel, Instant maintenant) {
    const Instant fin = appel.fin.value_or(maintenant);
    if (appel.decrocheLe) {
        if (auto decroche = commun::temps::lire_rfc3339(*appel.decrocheLe)) {
            const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(fin - *decroche).count();
            return {static_cast<std::uint64_t>(std::clamp<std::int64_t>(secondes, 0, DUREE_MAX)), IssueAppel::Abouti};
        }
    }
    if (appel.occupe) return {0, IssueAppel::Occupe};
    // The reason's text is consulted for outgoing calls only, where it tells how the other side
    // answered.
    if (appel.sens == SensAppel::Sortant && appel.raisonFin) {
        const auto r = minuscules(*appel.raisonFin);
        if (r.find("486") != std::string::npos || r.find("600") != std::string::npos ||
            r.find("busy") != std::string::npos)
            return {0, IssueAppel::Occupe};
    }
    return {0, IssueAppel::NonRepondu};
}

// All keys are present whatever the type, but the duration and the outcome stay null unless it is
// FIN, because they are not settled before the end.
actions::EvenementVelmorand construire_evenement_appel(const coeur::EtatCoeur& etat, const Appel& appel,
                                                       std::string_view type, Instant maintenant) {
    using commun::json::Valeur;
    const bool fin = type == "FIN";
    const auto issue = calculer_issue_appel(appel, maintenant);
    Valeur a = Valeur::object();
    a["debut"] = appel.debut;
    a["decroche"] = appel.decrocheLe ? Valeur(*appel.decrocheLe) : Valeur(nullptr);
    a["duree"] = fin ? Valeur(issue.duree) : Valeur(nullptr);
    a["id"] = appel.id;
    // The null pointer only selects the overload of noms for this enum. The outcome's numeric
    // value then indexes the names, so their order must follow the enum's.
    a["issue"] = fin ? Valeur(historique::noms(static_cast<const IssueAppel*>(nullptr))[static_cast<std::size_t>(issue.issue)])
                     : Valeur(nullptr);
    std::optional<std::string> numero;
    if (appel.numero) numero = numero::normaliser_numero(*appel.numero, etat.indicatif.value_or(""));
    a["numero"] = numero ? Valeur(*numero) : Valeur(nullptr);
    a["sens"] = appel.sens == SensAppel::Entrant ? "entrant" : "sortant";
    // A new event identifier is drawn on each call, so building the event twice gives two distinct
    // events.
    actions::EvenementVelmorand e{appel::nouvel_identifiant(), appel.id, std::string(type), Valeur::object()};
    e.corps["appel"] = std::move(a);
    e.corps["idEvenement"] = e.idEvenement;
    e.corps["type"] = e.typeEvenement;
    e.corps["version"] = etat.version;
    return e;
}

// Hands the recording over once: when every file is closed, or at the latest check made 5 seconds
// or more after the end, so that a missing close does not hold it back for good.
actions::Actions verifier_enregistrement_pret(std::vector<Appel>& appels, std::size_t index, Instant maintenant) {
    auto& appel = appels.at(index);
    if (!appel.fin || appel.enregistrementRemis || appel.fichiersEnregistrement.empty()) return {};
    const bool tous_fermes = std::all_of(appel.fichiersEnregistrement.begin(), appel.fichiersEnregistrement.end(),
                                         [&](const auto& f) { return appel.fichiersFermes.contains(f.chemin); });
    const bool delai = maintenant - *appel.fin >= std::chrono::seconds(5);
    if (!tous_fermes && !delai) return {};
    // Set before the action is returned, so later checks of the same call give nothing.
    appel.enregistrementRemis = true;
    return {actions::RemettreEnregistrement{{appel.id, appel.fichiersEnregistrement, appel.conserverEnregistrement}}};
}

// The index must be valid: at() throws otherwise. It stays right throughout, since no call is
// added or removed here.
actions::Actions clore_appel(coeur::EtatCoeur& etat, std::size_t index, std::optional<std::string> raison,
                             Instant maintenant) {
    actions::Actions actions;
    auto& appels = etat.appels;
    {
        auto& appel = appels.at(index);
        appel.raisonFin = std::move(raison);
        appel.fin = maintenant;
        appel.phase = PhaseAppel::Termine;
        appel.enregistrementProposable = false;
        // A call the engine never gave an id leaves neither an event nor a history line, though
        // its links are still undone below.
        if (appel.idMoteur) {
            actions.push_back(construire_evenement_appel(etat, appel, "FIN", maintenant));
            const auto issue = calculer_issue_appel(appel, maintenant);
            historique::LigneHistorique ligne;
            ligne.id = appel.id;
            ligne.debut = appel.debut;
            ligne.numero = appel.numero;
            ligne.nom = appel.nom;
            ligne.agenceAppelee = appel.agenceAppelee;
            ligne.organisation = appel.organisation;
            ligne.appelService = appel.appelService;
            if (appel.client && appel.client->url) ligne.fiche = appel.client->url;
            ligne.sens = appel.sens;
            ligne.dureeSecondes = issue.duree;
            ligne.issue = issue.issue;
            // Missed means incoming, never picked up and not refused here. Only such a line starts
            // as unseen.
            ligne.manque = appel.sens == SensAppel::Entrant && !appel.decrocheLe && !appel.refuse;
            ligne.adresse = adresse_de_rappel(appel);
            // A failure reason is kept only for an outgoing call that got no answer. A busy
            // outcome already says why, and raccrocherDesId excludes a call marked to be hung up
            // on our side.
            if (appel.sens == SensAppel::Sortant && issue.issue == IssueAppel::NonRepondu && appel.raisonFin &&
                !appel.raccrocherDesId)
                ligne.echec = motif_echec(*appel.raisonFin);
            ligne.vu = !ligne.manque;
            ligne.enregistrement = appel.conserverEnregistrement && !appel.fichiersEnregistrement.empty()
                                       ? historique::StatutEnregistrement::EnAttente
                                       : historique::StatutEnregistrement::Aucun;
            actions.push_back(actions::AjouterHistorique{std::move(ligne)});
        }
    }
    // Copies: the lookups below may touch other elements of the same vector.
    const auto origine = appels[index].appelOrigine;
    const auto prepare = appels[index].transfertPrepare;
    const auto raison_fin = appels[index].raisonFin;
    const bool conference = appels[index].conference;
    // The closed call was a consultation: the original call loses its prepared transfer and goes
    // back from Transfert to Attente. In another phase it stays as it is.
    if (origine)
        if (auto* client = premier(appels, *origine)) {
            client->transfertPrepare.reset();
            client->lieA.reset();
            if (client->phase == PhaseAppel::Transfert) client->phase = PhaseAppel::Attente;
        }
    // The opposite case: the original call closed, so its consultation leg is freed. If the reason
    // mentions a transfer, as "Transferred" does, the leg has done its work and is hung up,
    // provided it is still live and known to the engine.
    if (prepare && prepare->jambeConsultation)
        if (auto* jambe = premier(appels, *prepare->jambeConsultation)) {
            jambe->appelOrigine.reset();
            jambe->lieA.reset();
            if (raison_fin && minuscules(*raison_fin).find("transfer") != std::string::npos && !jambe->fin &&
                jambe->idMoteur)
                actions.push_back(actions::Moteur{moteur::commandes::RaccrocherAppel{*jambe->idMoteur}});
        }
    // The closed call already has its end set and is not counted. Of three calls in conference,
    // the first close leaves two and changes nothing; the second leaves one, which becomes an
    // ordinary call again.
    if (conference) {
        Appel* restant = nullptr;
        int restants = 0;
        for (auto& a : appels)
            if (!a.fin && a.conference) {
                restant = &a;
                ++restants;
            }
        if (restants == 1) {
            restant->conference = false;
            restant->transfertPrepare.reset();
            restant->appelOrigine.reset();
            restant->lieA.reset();
        }
    }
    // The end was set to this same instant, so the 5-second delay cannot have passed: the
    // recording leaves now only if all its files are already closed, otherwise at a later check.
    auto remise = verifier_enregistrement_pret(appels, index, maintenant);
    for (auto& a : remise) actions.push_back(std::move(a));
    return actions;
}

}  // namespace quorlin::coeur::fin_appel
