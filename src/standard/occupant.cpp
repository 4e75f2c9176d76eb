/*
 * Keeps the person signed in on a shared station consistent across the relay, the token held by
 * the relay client, its copy in the vault and the occupant block of the core state. Each change
 * settles the token first, updates the state under coeur.verrou, and publishes once that lock is
 * released; requests run without it. The relay client records a refused session as a mark, which
 * is consumed here to end that session once. Signing in or out therefore also drops any leftover
 * mark, so that it cannot act on the next session.
 */
#include "standard/occupant.hpp"

#include "coeur/etat_interface.hpp"
#include "coffre/comptes.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "standard/client_standard.hpp"
#include "standard/presence.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlin::standard::occupant {

bool terminer_session_occupant(coeur::coeur::Coeur& coeur) {
    if (!coeur.coffre) return false;
    const auto compte = coffre::comptes::lire_compte_standard(*coeur.coffre);
    // The mark is taken last, and only when the vault yields an account, because taking it
    // consumes it: a second call for the same refusal returns false and changes nothing.
    // relire_occupants relies on this to loop again only after a session has really ended.
    if (!compte || !client_standard::prendre_refus_occupant(compte->utilisateur)) return false;
    // The token itself left the relay client's table with the refused reply.
    (void)coeur.coffre->effacer(coffre::coffre::entrees::OCCUPANT_POSTE);
    {
        std::lock_guard verrou(coeur.verrou);
        auto& occupant = coeur.etat.lien.occupant;
        if (!occupant) occupant.emplace();
        occupant->personne.reset();
        occupant->fin = std::string(FIN_SESSION);
        oublier_messages_poste(coeur.etat);
    }
    // Waking and publishing wait until the lock's scope has closed, so whoever reacts finds the
    // person, the end message and the emptied lists already changed together.
    coeur.signal_lien_standard.reveiller();
    coeur::etat_interface::publier_etat(coeur);
    return true;
}

// Takes no lock itself; the callers in this module hold coeur.verrou. Sign-in, sign-out and a
// refused session call it in the same critical section that changes the person, so no reader
// holding the lock sees the new person beside the previous one's messages.
void oublier_messages_poste(coeur::coeur::EtatCoeur& etat) {
    auto& lien = etat.lien;
    lien.messages_poste.clear();
    lien.curseurs_messages.clear();
    lien.releves_appliques.clear();
    lien.fil_notifie.reset();
    ++lien.revision_messages_poste;
}

commun::Resultat<Occupants> lire_occupants(std::string_view corps) {
    auto lu = commun::json::lire<Occupants>(corps);
    if (!lu) return commun::erreur(lu.erreur().texte());
    return std::move(lu).valeur();
}

commun::json::Valeur occupants_page(const Occupants& occupants) { return commun::json::valeur(occupants); }

// A date-time at 14:05 UTC gives "16:05" on a computer set two hours ahead of UTC. The date is
// lost, so the result only suits moments close to now.
std::optional<std::string> formater_heure_locale(std::string_view texte) {
    const auto instant = commun::temps::lire_rfc3339(texte);
    if (!instant) return std::nullopt;
    return commun::temps::formater_local(*instant, "%H:%M");
}

commun::Resultat<Occupants> relire_occupants(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    // A refused session takes two passes: the first reply is a refusal, terminer_session_occupant
    // returns true and the error is thrown away; the second request goes out without the token and
    // its answer is what the caller gets. The link and token are read afresh in each pass for that
    // reason.
    for (;;) {
        const auto lien = client_standard::obtenir_lien_poste(*coeur);
        if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
        // Noted before the request, because a refused reply removes the token from the table and a
        // later look would no longer tell what this request was sent with.
        const bool jeton = client_standard::lire_jeton_occupant(lien->compte.utilisateur).has_value();
        commun::http::Requete requete;
        requete.url = lien->origine + std::string(CHEMIN_OCCUPANTS);
        auto reponse = client_standard::executer_requete_standard(*client_standard::client_http_standard(false),
                                                                  std::move(requete), lien->compte);
        // A placeholder that each branch below replaces. Keeping failures in a variable instead of
        // returning at once lets the refusal check after the branches run for them too.
        commun::Resultat<Occupants> resultat = commun::erreur(std::string());
        if (!reponse) {
            resultat = commun::erreur(std::move(reponse).erreur().texte);
        } else if (reponse->statut < 200 || reponse->statut > 299) {
            resultat = commun::erreur(client_standard::traduire_erreur_standard(reponse->statut, reponse->corps).texte);
        } else if (auto lu = lire_occupants(reponse->corps)) {
            std::erase_if(lu->membres, [](const MembreOccupable& m) {
                return m.id.empty() || commun::texte::rogner(m.nom).empty();
            });
            resultat = std::move(lu).valeur();
        } else {
            resultat = commun::erreur(std::string(LISTE_ILLISIBLE));
        }
        // A session the relay refused ends here; the list is read again without its token.
        if (terminer_session_occupant(*coeur)) continue;
        // On failure the occupant block is left as it was and nothing is published here, so the
        // last known occupancy stays in place.
        if (!resultat) return resultat;

        const auto& occupants = *resultat;
        if (jeton && !occupants.occupant) {
            // The switchboard ended the session by itself: the station forgets it.
            client_standard::definir_jeton_occupant(lien->compte.utilisateur, std::nullopt);
            if (coeur->coffre) (void)coeur->coffre->effacer(coffre::coffre::entrees::OCCUPANT_POSTE);
            {
                std::lock_guard verrou(coeur->verrou);
                oublier_messages_poste(coeur->etat);
            }
            coeur->signal_lien_standard.reveiller();
        }
        {
            std::lock_guard verrou(coeur->verrou);
            auto& bloc = coeur->etat.lien.occupant;
            if (!bloc) bloc.emplace();
            bloc->poste.reset();
            if (occupants.poste && !commun::texte::rogner(occupants.poste->libelle).empty())
                bloc->poste = occupants.poste->libelle;
            if (occupants.occupant) {
                bloc->personne = coeur::coeur::ReferenceOccupant{occupants.occupant->id, occupants.occupant->nom};
                bloc->fin.reset();
            } else {
                // fin is deliberately not cleared in this branch: after a refused session the
                // second pass lands here with nobody signed in, and the end message set by
                // terminer_session_occupant must survive it. Only a signed-in person or a chosen
                // sign-out removes it.
                bloc->personne.reset();
            }
            bloc->partage = occupants.partage;
        }
        coeur::etat_interface::publier_etat(*coeur);
        return resultat;
    }
}

namespace {

// Accepts 16 to 256 characters, each from '!' (33) to '~' (126), so 15 characters fail and 16
// pass. Spaces, line breaks and non-ASCII bytes are turned away before the token is stored.
bool est_jeton_valide(const commun::json::Valeur& jeton) {
    if (!jeton.is_string()) return false;
    const auto& texte = jeton.get_ref<const std::string&>();
    return texte.size() >= 16 && texte.size() <= 256 &&
           std::ranges::all_of(texte, [](char c) { return c >= 33 && c <= 126; });
}

// The refusal of a sign-in, from the relay's status and body.
std::string refus_identification(std::uint16_t statut, std::string_view corps) {
    std::string motif;
    // Both point into valeur, which must stay alive and unchanged until the switch has finished
    // with them.
    const commun::json::Valeur* essais = nullptr;
    const commun::json::Valeur* jusqua = nullptr;
    auto valeur = commun::json::analyser(corps);
    if (valeur && valeur->is_object()) {
        if (auto m = valeur->find("motif"); m != valeur->end() && m->is_string()) motif = m->get<std::string>();
        if (auto e = valeur->find("essaisRestants"); e != valeur->end()) essais = &*e;
        if (auto j = valeur->find("jusqua"); j != valeur->end()) jusqua = &*j;
    }
    switch (statut) {
        case 400: return std::string(CODE_QUATRE_CHIFFRES);
        case 403:
            if (motif != "code_faux") break;
            // With essaisRestants at 3 the sentence says "encore 3 essais", and 1 has its own
            // singular form. Zero, a negative or fractional number, text or no value at all falls
            // through to the plain "Code incorrect."
            if (essais && essais->is_number_unsigned()) {
                const auto n = essais->get<std::uint64_t>();
                if (n == 1) return "Code incorrect, encore 1 essai.";
                if (n >= 2) return fmt::format("Code incorrect, encore {} essais.", n);
            }
            return "Code incorrect.";
        case 404: return "Cette personne ne peut pas s'identifier sur ce poste.";
        case 409:
            if (motif == "concurrence") return "Une autre identification se termine sur ce poste : réessayez.";
            if (motif == "code_non_regle") return "Code à régler dans la console (Mon compte › Ma sécurité).";
            break;
        case 429:
            if (motif == "bloque") {
                // The hour is given only when jusqua reads as a date-time; otherwise the fixed
                // fifteen-minute sentence is used.
                if (jusqua && jusqua->is_string())
                    if (const auto heure = formater_heure_locale(jusqua->get_ref<const std::string&>()))
                        return fmt::format("Trop d'essais : réessayez à {}.", *heure);
                return "Trop d'essais : réessayez dans 15 minutes.";
            }
            return "Trop d'identifications sur ce poste : réessayez dans une minute.";
        default: break;
    }
    return client_standard::traduire_erreur_standard(statut, corps).texte;
}

}  // namespace

commun::Resultat<std::string> identifier_occupant(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& membre,
                                                  const std::string& code) {
    if (membre.empty() || membre.size() > 200 || commun::texte::contient_controle(membre))
        return commun::erreur(std::string(CHOISIR_NOM));
    // The code is checked and sent as text, not as a number, so "0042" keeps its leading zeros.
    if (code.size() != 4 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
        return commun::erreur(std::string(CODE_QUATRE_CHIFFRES));
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));

    // No occupant header and no refusal mark: this request opens the session.
    commun::http::Requete requete;
    requete.methode = "POST";
    requete.url = lien->origine + std::string(CHEMIN_OCCUPANT);
    requete.entetes.ajouter("content-type", "application/json");
    requete.entetes.ajouter("authorization", coeur::acces_standard::composer_autorisation(lien->compte));
    commun::json::Valeur corps = commun::json::Valeur::object();
    corps["code"] = code;
    corps["membreId"] = membre;
    requete.corps_texte(commun::json::ecrire(corps));
    const auto reponse = client_standard::client_http_standard(false)->executer(std::move(requete));
    if (!reponse) return commun::erreur(std::string(client_standard::INJOIGNABLE));
    const auto texte = client_standard::decoder_utf8_remplace(reponse->texte());
    if (reponse->statut < 200 || reponse->statut > 299)
        return commun::erreur(refus_identification(reponse->statut, texte));

    std::string jeton;
    OccupantSession occupant;
    {
        // Token and occupant are both checked and copied out before anything is stored, so an
        // unreadable reply leaves the vault, the token table and the state untouched.
        auto valeur = commun::json::analyser(texte);
        if (!valeur || !valeur->is_object() || !valeur->contains("jeton") || !valeur->contains("occupant") ||
            !est_jeton_valide(valeur->at("jeton")))
            return commun::erreur(std::string(REPONSE_ILLISIBLE));
        auto lu = commun::json::lire_valeur<OccupantSession>(valeur->at("occupant"));
        if (!lu) return commun::erreur(std::string(REPONSE_ILLISIBLE));
        jeton = valeur->at("jeton").get<std::string>();
        occupant = std::move(lu).valeur();
    }
    // The vault is written first because the next statement moves jeton away. The refusal mark is
    // then taken and dropped: one left by an earlier session would make the next
    // terminer_session_occupant end the session just opened.
    if (coeur->coffre) (void)coeur->coffre->ecrire(coffre::coffre::entrees::OCCUPANT_POSTE, jeton);
    client_standard::definir_jeton_occupant(lien->compte.utilisateur, std::move(jeton));
    (void)client_standard::prendre_refus_occupant(lien->compte.utilisateur);
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        auto& bloc = etat.lien.occupant;
        if (!bloc) bloc.emplace();
        bloc->personne = coeur::coeur::ReferenceOccupant{occupant.id, occupant.nom};
        bloc->fin.reset();
        oublier_messages_poste(etat);
        // Cleared before actualiser_presence runs below, so that a presence sent for the previous
        // person is not taken as already sent for the new one.
        etat.lien.derniere_presence_envoyee.reset();
    }
    coeur->signal_lien_standard.reveiller();
    coeur::etat_interface::publier_etat(*coeur);
    (void)presence::actualiser_presence(coeur);
    return occupant.nom;
}

commun::Resultat<void> changer_occupant(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    commun::http::Requete requete;
    requete.methode = "DELETE";
    requete.url = lien->origine + std::string(CHEMIN_OCCUPANT);
    auto reponse = client_standard::executer_requete_standard(*client_standard::client_http_standard(false),
                                                              std::move(requete), lien->compte);
    // An unreachable relay, or an error other than a refused session, returns before the token or
    // the person is touched, so the sign-out can be tried again.
    if (!reponse) return commun::erreur(std::move(reponse).erreur().texte);
    if ((reponse->statut < 200 || reponse->statut > 299) &&
        !client_standard::est_refus_occupant(reponse->statut, reponse->corps))
        return commun::erreur(client_standard::traduire_erreur_standard(reponse->statut, reponse->corps).texte);
    // Dropping the mark matters for the reread below, which would otherwise take it and show the
    // FIN_SESSION message after a sign-out the person asked for.
    client_standard::definir_jeton_occupant(lien->compte.utilisateur, std::nullopt);
    (void)client_standard::prendre_refus_occupant(lien->compte.utilisateur);
    if (coeur->coffre) (void)coeur->coffre->effacer(coffre::coffre::entrees::OCCUPANT_POSTE);
    {
        std::lock_guard verrou(coeur->verrou);
        auto& bloc = coeur->etat.lien.occupant;
        if (!bloc) bloc.emplace();
        bloc->personne.reset();
        bloc->fin.reset();
        oublier_messages_poste(coeur->etat);
    }
    coeur->signal_lien_standard.reveiller();
    coeur::etat_interface::publier_etat(*coeur);
    (void)relire_occupants(coeur);
    // The reread's result is ignored: the sign-out is already done, and a failed reading must not
    // report it as an error.
    return {};
}

}  // namespace quorlin::standard::occupant
