/*
 * Derives the key of a call from a conversation's group, inside the open space that
 * executer_sur_espace lends to a callback. One entry point derives straight from the group as it
 * stands; the other first checks its arguments, fetches what the device lacks, and holds out for a
 * minimum epoch. Both end in the same helper, so the key text has one form whichever way it was
 * asked for.
 */
#include "e2e/appels.hpp"

#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "e2e/synchronisation.hpp"

#include <algorithm>

namespace quorlin::e2e::appels {
namespace {

using commun::json::Valeur;
using perso::appareil::Evenements;

// Exactly 32 hexadecimal digits, in either letter case; an empty id fails on its length.
bool appel_valide(std::string_view appel_id) {
    return appel_id.size() == 32 && std::all_of(appel_id.begin(), appel_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

perso::erreurs::ResultatPerso<std::pair<std::string, std::uint64_t>> deriver(perso::client::ClientPerso& client,
                                                                             std::string_view conversation_id,
                                                                             std::string_view appel_id) {
    // The id goes in as the bytes of its text, not decoded from hexadecimal, so its letter case is
    // passed on unchanged.
    auto cle = perso::client::deriver_cle_appel(client, conversation_id, mls::octets::vue(appel_id));
    if (!cle) return commun::erreur(std::move(cle).erreur());
    return std::pair{perso::encodage::encoder_base64_url(cle->cle.vue()), cle->epoque};
}

}  // namespace

commun::Resultat<std::string> e2e_cle_appel(etat::EtatE2e& etat, std::string_view conversation_id,
                                            std::string_view appel_id) {
    return etat::executer_sur_espace<std::string>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<std::string> {
        auto cle = deriver(espace.contexte.client, conversation_id, appel_id);
        // Here the cause of a failure is kept as formatted text, unlike in the synchronised
        // variant.
        if (!cle) return commun::erreur(perso::erreurs::formater_erreur_perso(cle.erreur()));
        return std::move(cle->first);
    });
}

commun::Resultat<Valeur> e2e_cle_appel_synchronisee(etat::EtatE2e& etat, std::string_view conversation_id,
                                                    std::string_view appel_id, std::optional<std::uint64_t> epoque) {
    const auto impossible = [] { return commun::erreur(std::string(CONNEXION_IMPOSSIBLE)); };
    if (conversation_id.empty() || !appel_valide(appel_id)) return impossible();
    auto issue = etat::executer_sur_espace<Valeur>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<Valeur> {
        auto& contexte = espace.contexte;
        Evenements evenements;
        const std::string conversation(conversation_id);
        // A group that is unknown here, or marked as withdrawn, needs the conversations
        // synchronised before its messages can be fetched.
        auto info = contexte.client.groupes.find(conversation);
        if (info == contexte.client.groupes.end() || info->second.retire)
            if (!perso::appareil::synchroniser_conversations(contexte, evenements)) return impossible();
        if (!perso::appareil::relever_messages(contexte, conversation_id, evenements)) return impossible();
        if (epoque) {
            auto actuelle = perso::conversations::lire_epoque_groupe(contexte.client, conversation_id);
            // One more fetch, not a loop: with 7 asked and the group at 6, a second fetch that
            // leaves it at 6 ends in failure.
            if (actuelle && *actuelle < *epoque) {
                if (!perso::appareil::relever_messages(contexte, conversation_id, evenements)) return impossible();
                actuelle = perso::conversations::lire_epoque_groupe(contexte.client, conversation_id);
            }
            // The epoch asked for is a minimum: a group already at 8 satisfies 7, and the key is
            // then that of 8, which is why "epoque" is returned with it.
            if (!actuelle || *actuelle < *epoque) return impossible();
        }
        auto cle = deriver(contexte.client, conversation_id, appel_id);
        if (!cle) return impossible();
        Valeur o = Valeur::object();
        o.emplace("cle", std::move(cle->first));
        o.emplace("epoque", cle->second);
        o.emplace("nouveaux", synchronisation::serialiser_evenements(evenements));
        return o;
    });
    // Errors raised by executer_sur_espace itself are also replaced by the single message.
    if (!issue) return impossible();
    return issue;
}

}  // namespace quorlin::e2e::appels
