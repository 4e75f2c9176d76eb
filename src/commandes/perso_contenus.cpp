/*
 * Serves the page's requests about contact verification, attachments and moderation in the
 * personal space. Apart from the image check, which works on its argument alone, the commands
 * borrow the space's state through avec_espace_perso and are refused while it does not exist.
 * Inside, they read typed arguments, call one operation of e2e and hand its value, null or refusal
 * back to the page. Saving an attachment also needs the native services, and moderation takes two
 * parts of the state instead of the whole.
 */
#include "commandes/perso_contenus.hpp"

#include "commandes/outils.hpp"
#include "e2e/etat.hpp"
#include "e2e/moderation.hpp"
#include "e2e/pieces.hpp"
#include "e2e/securite.hpp"
#include "natif/services_natifs.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorlin::commandes::perso_contenus {
namespace {

using outils::avec_espace_perso;
using outils::nul_ou_refus;
using outils::valeur_ou_refus;
using e2e::etat::EtatE2e;
using e2e::pieces::DescripteurPiece;

}  // namespace

ResultatCommande e2e_code_securite(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) {
        return valeur_ou_refus(e2e::securite::e2e_code_securite(etat, a.lire<std::string>("contact")));
    });
}

ResultatCommande e2e_scanner_code(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) {
        return valeur_ou_refus(
            e2e::securite::e2e_scanner_code(etat, a.lire<std::string>("contact"), a.lire<std::string>("qr")));
    });
}

ResultatCommande e2e_marquer_verifie(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) {
        return valeur_ou_refus(e2e::securite::e2e_marquer_verifie(etat, a.lire<std::string>("contact")));
    });
}

ResultatCommande e2e_accepter_nouvelle_cle(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) {
        return nul_ou_refus(e2e::securite::e2e_accepter_nouvelle_cle(etat, a.lire<std::string>("contact")));
    });
}

ResultatCommande e2e_annuler_remplacement(ContexteCommande& contexte, const Arguments&) {
    return avec_espace_perso(contexte, [](EtatE2e& etat) { return nul_ou_refus(e2e::securite::e2e_annuler_remplacement(etat)); });
}

// nom, typeMime and contenu are all strings passed by position, so their order must follow the
// operation's parameters. contenu is handed on as received, with no decoding here.
ResultatCommande e2e_envoyer_piece(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) {
        return valeur_ou_refus(e2e::pieces::e2e_envoyer_piece(
            etat, a.lire<std::string>("conversationId"), a.lire<std::string>("nom"), a.lire<std::string>("typeMime"),
            a.lire<std::string>("contenu"), a.lire<bool>("demandeVersInconnu")));
    });
}

ResultatCommande e2e_lire_piece(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) {
        return valeur_ou_refus(e2e::pieces::e2e_lire_piece(etat, a.lire<DescripteurPiece>("descripteur")));
    });
}

// The lambda states its return type because its two returns, a bare error and a command result,
// differ and could not be deduced together. The native services are obtained first: without them
// the command ends before the descriptor is read or the attachment touched.
ResultatCommande e2e_enregistrer_piece(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) -> ResultatCommande {
        auto services = natif::services_natifs::obtenir_services_natifs(contexte.application.natif);
        if (!services) return commun::erreur(std::move(services).erreur());
        return valeur_ou_refus(
            e2e::pieces::e2e_enregistrer_piece(etat, **services, a.lire<DescripteurPiece>("descripteur")));
    });
}

ResultatCommande e2e_moderer(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) -> ResultatCommande {
        // Naming the fields keeps the three booleans from being mixed up. C++ requires designated
        // initialisers to follow declaration order, so reordering the fields of Message means
        // reordering them here too.
        const e2e::moderation::Message message{.texte = a.lire<std::string>("texte"),
                                               .nomAffiche = a.lire<std::string>("nomAffiche"),
                                               .membreVerifieCabinet = a.lire<bool>("membreVerifieCabinet"),
                                               .imageSensible = a.lire<bool>("imageSensible"),
                                               .reputationFaible = a.lire<bool>("reputationFaible")};
        // The operation receives references to the vault and the long client. Whatever
        // client_long() returns lives until this full expression ends, so the reference holds
        // during the call but must not be kept after it.
        return e2e::moderation::e2e_moderer(*etat.coffre, *etat.client_long(),
                                            a.lire<e2e::moderation::Relation>("relation"),
                                            a.lire<e2e::moderation::ReglagesModeration>("reglages"), message);
    });
}

// The context is left unnamed because no state is needed: this command can answer before the
// personal space exists, and it has no refusal of its own.
ResultatCommande e2e_image_sensible(ContexteCommande&, const Arguments& a) {
    return commun::json::Valeur(e2e::moderation::e2e_image_sensible(a.lire<std::string>("contenu")));
}

// The messages are given as a list of strings beside one conversationId, so a single request
// covers one conversation.
ResultatCommande e2e_preuves_signalement(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](EtatE2e& etat) {
        return valeur_ou_refus(e2e::moderation::e2e_preuves_signalement(
            etat, a.lire<std::string>("conversationId"), a.lire<std::vector<std::string>>("messages")));
    });
}

}  // namespace quorlin::commandes::perso_contenus
