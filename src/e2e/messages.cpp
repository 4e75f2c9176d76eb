/*
 * Sends typed messages and reads back the local history. Sending goes through the device layer,
 * while history and search are the same filtered pass over the opened space's historique,
 * differing only in their predicate, and make no relay request of their own.
 */
#include "e2e/messages.hpp"

#include "chiffrement_perso/moderation.hpp"

namespace quorlin::e2e::messages {
namespace {

using commun::json::Valeur;

// Keeps the stored order; when garder accepts nothing the result is an empty array, not an error.
template <class Garder>
commun::Resultat<Valeur> lister(etat::EtatE2e& etat, Garder garder) {
    return etat::executer_sur_espace<Valeur>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<Valeur> {
        Valeur liste = Valeur::array();
        for (const auto& message : espace.contexte.historique)
            if (garder(message)) liste.push_back(etat::serialiser_message_local(message));
        return liste;
    });
}

}  // namespace

commun::Resultat<std::string> e2e_envoyer(etat::EtatE2e& etat, std::string_view conversation_id,
                                          std::string_view texte, bool demande_vers_inconnu) {
    // Needs only the text and the flag, so it is done before entering the space.
    const auto empreintes = perso::moderation::calculer_empreintes_contenu(demande_vers_inconnu, texte, {});
    return etat::executer_sur_espace<std::string>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<std::string> {
        auto envoye = perso::appareil::envoyer_charge(espace.contexte, conversation_id, "texte", texte, empreintes);
        if (!envoye) return commun::erreur(transport::message_erreur_e2e(envoye.erreur()));
        return std::move(envoye).valeur();
    });
}

commun::Resultat<Valeur> e2e_historique(etat::EtatE2e& etat, std::string_view conversation_id) {
    return lister(etat, [&](const etat::MessageLocal& m) {
        return m.conversationId == conversation_id && m.genre != "empreinte";
    });
}

commun::Resultat<Valeur> e2e_chercher(etat::EtatE2e& etat, std::string_view texte) {
    // Normalised once here, and compared with content put through the same function. A query that
    // normalises to nothing matches all typed messages.
    const std::string cherche = perso::moderation::normaliser_texte(texte);
    return lister(etat, [&](const etat::MessageLocal& m) {
        return m.genre == "texte" &&
               (cherche.empty() || perso::moderation::normaliser_texte(m.contenu).find(cherche) != std::string::npos);
    });
}

}  // namespace quorlin::e2e::messages
