/*
 * Builds the safety number and its scannable code from two account master keys, and records what
 * the user decides about a contact's key. Each command runs its body through
 * etat::executer_sur_espace on the opened space, whose book (carnet) holds the contact's key and
 * its flags. Showing the number and checking a scan both go through entree_de and parties, so they
 * rest on the same two keys. The commands that settle trust also empty conversations_en_pause,
 * which the synchronisation pass consults. Cancelling a replacement works apart from the book: it
 * asks the relay for the pending key, signs, and posts the signature.
 */
#include "e2e/securite.hpp"

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/identite.hpp"

namespace quorlin::e2e::securite {
namespace {

using commun::json::Valeur;
using perso::appareil::Json;
using perso::enregistrements::EntreeCle;
using perso::identite::ParticipantSecurite;

// This account and the contact as the safety number sees them.
struct Parties {
    ParticipantSecurite moi;
    ParticipantSecurite contact;
};

// Both keys are held as base64url text and decoded here. It fails when this client has no public
// master key yet, or when either text does not decode, so a Parties always carries two decoded
// keys.
commun::Resultat<Parties> parties(const perso::client::ClientPerso& client, std::string_view contact,
                                  const EntreeCle& entree) {
    if (!client.cleMaitrePublique) return commun::erreur(std::string(NON_RELIE));
    auto mienne = perso::encodage::decoder_base64_url(*client.cleMaitrePublique);
    if (!mienne) return commun::erreur(perso::erreurs::formater_erreur_perso(mienne.erreur()));
    auto sienne = perso::encodage::decoder_base64_url(entree.cleMaitre);
    if (!sienne) return commun::erreur(perso::erreurs::formater_erreur_perso(sienne.erreur()));
    return Parties{{client.compteId, std::move(mienne).valeur()}, {std::string(contact), std::move(sienne).valeur()}};
}

// Null for a contact absent from the book. The pointer aims inside the contacts map and owns
// nothing, so it must not outlive the entry.
const EntreeCle* entree_de(const perso::client::ClientPerso& client, std::string_view contact) {
    auto trouve = client.carnet.contacts.find(std::string(contact));
    return trouve == client.carnet.contacts.end() ? nullptr : &trouve->second;
}

}  // namespace

commun::Resultat<Valeur> e2e_code_securite(etat::EtatE2e& etat, std::string_view contact) {
    return etat::executer_sur_espace<Valeur>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<Valeur> {
        auto& contexte = espace.contexte;
        // Its events (a key change among them) reach the page through the flags answered here.
        if (auto releve = perso::appareil::actualiser_annuaire(contexte, {std::string(contact)}); !releve)
            return commun::erreur(transport::message_erreur_e2e(releve.erreur()));
        // Looked up after the refresh, which is handed the whole context, book included: a pointer
        // taken earlier could be stale, and the key and flags answered below would predate the
        // refresh.
        const EntreeCle* entree = entree_de(contexte.client, contact);
        if (entree == nullptr) return commun::erreur(std::string(CLES_INCONNUES));
        auto p = parties(contexte.client, contact, *entree);
        if (!p) return commun::erreur(std::move(p).erreur());
        Valeur reponse = Valeur::object();
        reponse.emplace("code", perso::identite::calculer_numero_securite(p->moi, p->contact));
        reponse.emplace("qr", perso::identite::construire_code_verification(p->moi, p->contact));
        reponse.emplace("verifie", entree->verifie);
        reponse.emplace("alerteChangement", entree->alerteChangement);
        return reponse;
    });
}

commun::Resultat<bool> e2e_scanner_code(etat::EtatE2e& etat, std::string_view contact, std::string_view qr) {
    // No directory refresh here: the scan is checked against the key already in the book. A code
    // that does not match is a normal answer, false, and leaves both the book and the pauses
    // untouched.
    return etat::executer_sur_espace<bool>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<bool> {
        auto& client = espace.contexte.client;
        const EntreeCle* entree = entree_de(client, contact);
        if (entree == nullptr) return commun::erreur(std::string(CLES_INCONNUES));
        auto p = parties(client, contact, *entree);
        if (!p) return commun::erreur(std::move(p).erreur());
        if (!perso::identite::verifier_code_scanne(qr, p->moi, p->contact)) return false;
        // Copied out of the entry, so the key argument does not alias the book that the same call
        // receives.
        const std::string cle = entree->cleMaitre;
        perso::attestation::marquer_cle_verifiee(client.carnet, contact, cle);
        // The map is keyed by conversation and holds only a time, so nothing ties a pause to this
        // contact and all of them go. A conversation that still stops is paused again when its
        // messages are next applied.
        espace.conversations_en_pause.clear();
        return true;
    });
}

commun::Resultat<bool> e2e_marquer_verifie(etat::EtatE2e& etat, std::string_view contact) {
    return etat::executer_sur_espace<bool>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<bool> {
        auto& client = espace.contexte.client;
        const EntreeCle* entree = entree_de(client, contact);
        if (entree == nullptr) return commun::erreur(std::string(CLES_INCONNUES));
        espace.conversations_en_pause.clear();
        const std::string cle = entree->cleMaitre;
        return perso::attestation::marquer_cle_verifiee(client.carnet, contact, cle);
    });
}

// Only the alert falls; the verified flag stays as it was. An unknown contact is no error, and the
// pauses are lifted all the same.
commun::Resultat<void> e2e_accepter_nouvelle_cle(etat::EtatE2e& etat, std::string_view contact) {
    return etat::executer_sur_espace<void>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<void> {
        auto& contacts = espace.contexte.client.carnet.contacts;
        if (auto trouve = contacts.find(std::string(contact)); trouve != contacts.end())
            trouve->second.alerteChangement = false;
        espace.conversations_en_pause.clear();
        return {};
    });
}

commun::Resultat<void> e2e_annuler_remplacement(etat::EtatE2e& etat) {
    return etat::executer_sur_espace<void>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<void> {
        auto& contexte = espace.contexte;
        auto segment = transport::segment_chemin(contexte.client.compteId);
        if (!segment) return commun::erreur(std::move(segment).erreur());
        auto identite = perso::appareil::envoyer_requete_e2e(contexte, "GET", "/identite?comptes=" + *segment);
        if (!identite) return commun::erreur(transport::message_erreur_e2e(identite.erreur()));
        // Points into the reply held by identite, and is set only for a non-empty array, which is
        // what makes front() valid below.
        const Json* annuaire = nullptr;
        if (identite->is_object())
            if (auto a = identite->find("annuaire"); a != identite->end() && a->is_array() && !a->empty())
                annuaire = &*a;
        if (annuaire == nullptr || !annuaire->front().is_object()) return {};
        const Json& moi = annuaire->front();
        const auto en_attente = moi.find("cleEnAttente");
        // Without a pending key there is nothing to cancel: the command succeeds and posts
        // nothing.
        if (en_attente == moi.end() || !en_attente->is_string()) return {};
        auto signature = perso::client::signer_annulation_remplacement(contexte.client, en_attente->get_ref<const std::string&>());
        if (!signature) return commun::erreur(perso::erreurs::formater_erreur_perso(signature.erreur()));
        auto envoi = perso::appareil::envoyer_requete_e2e(contexte, "POST", "/identite/annuler-remplacement",
                                                          Json{{"signature", *signature}});
        if (!envoi) return commun::erreur(transport::message_erreur_e2e(envoi.erreur()));
        return {};
    });
}

}  // namespace quorlin::e2e::securite
