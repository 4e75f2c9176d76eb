// Sending messages, joining from welcomes, the whole synchronisation, and adding devices.

#include <algorithm>
#include <set>

#include "appareil_outils.hpp"
#include "chiffrement_perso/appareil.hpp"
#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/etiquettes.hpp"
#include "mls/codec.hpp"
#include "mls/paquet_cles.hpp"

namespace quorlin::perso::appareil {

using namespace outils;

namespace {

constexpr int RATTRAPAGES_ENVOI = 3;
constexpr int RATTRAPAGES_AJOUT = 2;

std::vector<std::string> ids_appareils(const Json& liste) {
    std::vector<std::string> ids;
    for (const Json& entree : liste)
        if (auto id = lire_appareil_id_json(entree)) ids.push_back(std::move(*id));
    return ids;
}

// Checks a claimed key package as the device it was claimed for; the checked package.
ResultatService<mls::structures::KeyPackage> verifier_paquet(const ClientPerso& client,
                                                             const std::string& texte,
                                                             const std::string& candidat) {
    auto octets = encodage::decoder_base64_url(texte);
    if (!octets) return echec(erreurs::FormatInvalide{"base64"});
    auto paquet = mls::codec::decoder<mls::structures::KeyPackage>(*octets);
    if (!paquet) return echec(erreurs::Mls{paquet.erreur()});
    if (auto valide = mls::paquet_cles::valider(*paquet); !valide) return echec(erreurs::Mls{valide.erreur()});
    const auto& feuille = paquet->leaf_node;
    const mls::Octets* identite = feuille.credential.si<mls::structures::CredentialType::basic>();
    auto membre = conversations::verifier_membre_groupe(client, identite ? *identite : mls::Octets{},
                                                        feuille.signature_key, true);
    if (!membre) return echec(membre.erreur());
    // The relay answers a claim for one device: a package of another one is not what was asked.
    if (membre->appareilId != candidat) return echec(erreurs::MembreNonVerifie{});
    return std::move(paquet).valeur();
}

// The relay refused the message for an epoch that moved on, and a catch-up is still allowed.
bool epoque_depassee(const ErreurService& e, int rattrapages) {
    const auto* statut = std::get_if<erreurs::Statut>(&e);
    return statut != nullptr && statut->statut == 409 && statut->erreur == "epoque" &&
           rattrapages < RATTRAPAGES_ENVOI;
}

// The conversation's new messages applied; their events are not the sender's business, but for
// a block, which the page must hear of.
ResultatService<void> rattraper(ContexteAppareil& contexte, std::string_view conversation_id) {
    Evenements ignores;
    auto releve = relever_messages(contexte, conversation_id, ignores);
    garder_blocages(contexte, ignores);
    return releve;
}

bool commit_en_attente(ContexteAppareil& contexte, std::string_view conversation_id) {
    auto groupe = client::charger_groupe(contexte.client, conversation_id);
    return groupe && groupe->commit_en_attente();
}

// Every one of these devices is a member of the group.
bool tous_membres(ContexteAppareil& contexte, std::string_view conversation_id, const std::vector<std::string>& appareils) {
    auto groupe = client::charger_groupe(contexte.client, conversation_id);
    if (!groupe) return false;
    std::set<std::string> membres;
    for (auto& m : conversations::identites_membres(*groupe)) membres.insert(std::move(m.appareilId));
    return std::all_of(appareils.begin(), appareils.end(), [&](const std::string& a) { return membres.contains(a); });
}

// A commit of this device whose answer never came holds the group: nothing can be built on it,
// and a message encrypted meanwhile would still reach the members it removes. The catch-up merges
// it when the relay has it, clears it when another commit took its epoch, and sends it again
// otherwise. Answers whether the epoch moved on under it meanwhile (it is still pending: the next
// catch-up settles it); no answer from the relay is the failure.
ResultatService<bool> regler_commit_en_attente(ContexteAppareil& contexte, std::string_view conversation_id) {
    if (!commit_en_attente(contexte, conversation_id)) return false;
    if (auto releve = rattraper(contexte, conversation_id); !releve) return commun::erreur(releve.erreur());
    if (!commit_en_attente(contexte, conversation_id)) return false;
    auto repris = reprendre_commit_en_attente(contexte, conversation_id);
    if (!repris && !est_statut(repris.erreur(), 409)) return commun::erreur(repris.erreur());
    return commit_en_attente(contexte, conversation_id);
}

// Posts one kept message; the relay's answer settles it: taken, it joins the history; refused, it
// is dropped. With no answer it stays kept.
ResultatService<Json> poster_envoi(ContexteAppareil& contexte, std::string_view conversation_id,
                                   const std::string& segment, const Json& envoi) {
    const std::string id = texte(envoi["corps"], "idClient");
    auto reponse = envoyer_requete_e2e(contexte, "POST", "/conversations/" + segment + "/messages", envoi["corps"]);
    if (!reponse && std::holds_alternative<erreurs::Transport>(reponse.erreur())) return reponse;
    auto envois = envois_en_attente(contexte, conversation_id);
    std::erase_if(envois, [&](const Json& e) { return texte(e["corps"], "idClient") == id; });
    ecrire_envois(contexte, conversation_id, envois);
    if (reponse) contexte.historique.push_back(message_envoye(contexte, conversation_id, envoi));
    return reponse;
}

// Messages of this device still waiting for the relay's answer are settled before another goes:
// a catch-up brings back the copies the relay took. The same content sent again (the user trying
// once more after a send that seemed to fail) is that message: answered by its id when the relay
// had it, posted again as it was when not, so that nobody ever reads it twice. The others never
// reached the relay and are dropped. Answers the id of the message when it was settled so.
ResultatService<std::optional<std::string>> reprendre_envoi(ContexteAppareil& contexte,
                                                            std::string_view conversation_id,
                                                            const std::string& segment, std::string_view genre,
                                                            std::string_view contenu) {
    if (envois_en_attente(contexte, conversation_id).empty()) return std::nullopt;
    const auto meme = [&](const Json& e) { return texte(e, "genre") == genre && texte(e, "contenu") == contenu; };
    std::set<std::string> memes;
    for (const Json& e : envois_en_attente(contexte, conversation_id))
        if (meme(e)) memes.insert(texte(e["corps"], "idClient"));
    if (auto releve = rattraper(contexte, conversation_id); !releve) return commun::erreur(releve.erreur());
    auto restants = envois_en_attente(contexte, conversation_id);
    for (const std::string& id : memes)
        if (std::none_of(restants.begin(), restants.end(),
                         [&](const Json& e) { return texte(e["corps"], "idClient") == id; }))
            return std::optional<std::string>(id);
    auto encore = std::find_if(restants.begin(), restants.end(), meme);
    if (encore == restants.end()) {
        ecrire_envois(contexte, conversation_id, {});
        return std::nullopt;
    }
    const Json envoi = *encore;
    ecrire_envois(contexte, conversation_id, {envoi});
    auto reponse = poster_envoi(contexte, conversation_id, segment, envoi);
    if (reponse) return std::optional<std::string>(texte(envoi["corps"], "idClient"));
    // Built on an epoch that has moved on: a new one goes in its place.
    if (est_statut(reponse.erreur(), 409)) return std::nullopt;
    return commun::erreur(reponse.erreur());
}

ResultatService<std::string> envoyer(ContexteAppareil& contexte, std::string_view conversation_id,
                                     std::string_view genre, std::string_view contenu,
                                     const std::vector<moderation::EmpreinteContenu>& empreintes) {
    ClientPerso& client = contexte.client;
    auto segment = composant_chemin(conversation_id);
    if (!segment) return echec(segment.erreur());
    if (!etiquettes::sans_nul({genre, contenu})) return echec(erreurs::FormatInvalide{"charge"});
    auto repris = reprendre_envoi(contexte, conversation_id, *segment, genre, contenu);
    if (!repris) return commun::erreur(repris.erreur());
    if (*repris) return std::move(**repris);
    for (int rattrapages = 0;; ++rattrapages) {
        auto reste = regler_commit_en_attente(contexte, conversation_id);
        if (!reste) return commun::erreur(reste.erreur());
        if (*reste) {
            if (rattrapages >= RATTRAPAGES_ENVOI) return commun::erreur(ErreurService(erreurs::Statut{409, "epoque"}));
            continue;
        }
        // A device this one holds revoked never reads what it sends: it leaves the group first.
        auto retrait = retirer_membres(contexte, conversation_id, client.revoques);
        if (!retrait) {
            if (!est_statut(retrait.erreur(), 409) || rattrapages >= RATTRAPAGES_ENVOI)
                return commun::erreur(retrait.erreur());
            if (auto releve = rattraper(contexte, conversation_id); !releve) return commun::erreur(releve.erreur());
            continue;
        }
        const std::int64_t horodatage = maintenant_ms(contexte);
        auto groupe = client::charger_groupe(client, conversation_id);
        if (!groupe) return echec(groupe.erreur());
        // A member let in unchecked on the way to its removal reads nothing of this device: the
        // catch-up brings the commit that takes it out, or removes it when the relay asks.
        if (auto hors = conversations::membre_hors_annuaire(client, *groupe)) {
            if (rattrapages >= RATTRAPAGES_ENVOI) return echec(erreurs::AppareilInconnu{std::move(*hors)});
            if (auto releve = rattraper(contexte, conversation_id); !releve) return commun::erreur(releve.erreur());
            continue;
        }
        const charge::ChargePreparee p =
            charge::preparer_charge(client.graine_signature, conversation_id, client.compteId,
                                    client.appareilId, horodatage, genre, contenu);
        const std::uint64_t epoque = groupe->epoque();
        auto chiffre = groupe->proteger(mls::octets::vue(charge::ecrire_charge(p.charge)), p.aad);
        if (!chiffre) return echec(erreurs::Mls{chiffre.erreur()});
        Json corps = {{"appareilId", client.appareilId},
                      {"idClient", p.charge.idClient},
                      {"engagement", p.engagement},
                      {"contenu", encodage::encoder_base64_url(*chiffre)},
                      {"epoque", epoque}};
        if (!empreintes.empty()) {
            Json liste = Json::array();
            for (const auto& e : empreintes) liste.push_back({{"type", e.type}, {"valeur", e.valeur}});
            corps["empreintes"] = std::move(liste);
        }
        const Json envoi = {{"corps", corps}, {"genre", genre}, {"contenu", contenu}, {"horodatage", horodatage}};
        // Kept until the relay's answer settles it, saved with the ratchet: an answer lost, or a
        // stop once the relay took it, still ends with the message in the history, once.
        auto envois = envois_en_attente(contexte, conversation_id);
        envois.push_back(envoi);
        ecrire_envois(contexte, conversation_id, envois);
        // The group's sending ratchet moved: saved before the message can reach anybody.
        if (auto sauve = sauvegarder_etat(contexte); !sauve) return commun::erreur(sauve.erreur());

        auto reponse = poster_envoi(contexte, conversation_id, *segment, envoi);
        if (reponse) return p.charge.idClient;
        if (std::holds_alternative<erreurs::Transport>(reponse.erreur())) return commun::erreur(reponse.erreur());
        if (!epoque_depassee(reponse.erreur(), rattrapages)) return commun::erreur(reponse.erreur());
        if (auto releve = rattraper(contexte, conversation_id); !releve) return commun::erreur(releve.erreur());
        // The group cannot move on before the relay brings that member's removal: the sender is
        // told why rather than the epoch the relay refused.
        if (auto attente = contexte.ajouts_en_attente.find(std::string(conversation_id));
            attente != contexte.ajouts_en_attente.end())
            return echec(erreurs::AppareilInconnu{attente->second});
    }
}

}  // namespace

ResultatService<std::string> envoyer_charge(ContexteAppareil& contexte, std::string_view conversation_id,
                                            std::string_view genre, std::string_view contenu,
                                            const std::vector<moderation::EmpreinteContenu>& empreintes) {
    auto envoye = envoyer(contexte, conversation_id, genre, contenu, empreintes);
    if (!envoye) return commun::erreur(expliquer_blocage(contexte, conversation_id, std::move(envoye).erreur()));
    return envoye;
}

ResultatService<void> traiter_welcome(ContexteAppareil& contexte, const Json& welcome,
                                      const std::optional<std::vector<std::string>>& appareils,
                                      Evenements& evenements) {
    const std::string contenu = texte(welcome, "contenu");
    const std::string id = texte(welcome, "id");
    const std::string conversation_id = texte(welcome, "conversationId");
    const auto acquitter = [&]() -> ResultatService<void> {
        auto fait = envoyer_requete_e2e(contexte, "POST", "/welcomes/traite", Json{{"id", id}});
        if (!fait) return commun::erreur(fait.erreur());
        return {};
    };
    const auto ecarter = [&](const erreurs::ErreurPerso& e) {
        evenements.emplace_back(evenement::WelcomeEcarte{erreurs::formater_erreur_perso(e)});
        return acquitter();
    };
    auto segment = composant_chemin(conversation_id);
    if (!segment) return ecarter(segment.erreur());

    std::vector<std::string> attendus;
    if (const Json* liste = tableau(welcome, "appareils")) {
        attendus = ids_appareils(*liste);
    } else if (appareils) {
        attendus = *appareils;
    } else {
        // Without the list the welcome waits on the relay for a later synchronisation.
        auto groupe = envoyer_requete_e2e(contexte, "GET", "/conversations/" + *segment + "/groupe");
        if (!groupe) return {};
        const Json* liste = tableau(*groupe, "appareils");
        if (liste == nullptr) return {};
        attendus = ids_appareils(*liste);
    }

    // A device removed and added again may not have fetched its removal yet: the messages of the
    // epochs it still belonged to are applied before the new group replaces the old one.
    if (auto info = contexte.client.groupes.find(conversation_id);
        info != contexte.client.groupes.end() && !info->second.retire && !info->second.bloque)
        if (auto releve = relever_messages(contexte, conversation_id, evenements); !releve) return releve;

    std::set<std::string> admis;
    const auto rejoindre = [&] {
        return avec_relectures<std::string>(contexte, evenements, [&] {
            return conversations::rejoindre_conversation(contexte.client, contenu, conversation_id, attendus, admis);
        });
    };
    auto tentative = rejoindre();
    if (!tentative) return commun::erreur(tentative.erreur());
    erreurs::ResultatPerso<std::string> rejoint = std::move(*tentative);
    // Members no directory attests even after the refreshes: devices their owners removed since
    // the welcome was made, which this device never saw listed. The welcome is taken only on the
    // way to a commit that takes them out, which the relay must already hold after the one that
    // added this device (the fetch blocks the conversation otherwise). Until the relay holds it
    // the welcome waits there, unacknowledged, the client left as it was: set aside, it would
    // leave this device in the group for good without a key to read it.
    if (const std::string rang = texte(welcome, "rangCommit");
        !rejoint && std::holds_alternative<erreurs::AppareilInconnu>(rejoint.erreur()) && !rang.empty()) {
        auto instantane = client::capturer_client(contexte.client);
        auto admise = admettre_hors_annuaire(admis, std::move(rejoint), rejoindre);
        if (!admise) return commun::erreur(admise.erreur());
        rejoint = std::move(*admise);
        if (rejoint) {
            auto retrait_tenu = retrait_au_relais(contexte, conversation_id, rang, {});
            if (!retrait_tenu || !*retrait_tenu) {
                client::remettre_client(contexte.client, std::move(instantane));
                if (!retrait_tenu) return commun::erreur(retrait_tenu.erreur());
                return {};
            }
        }
    }
    if (!rejoint) {
        const erreurs::ErreurPerso& e = rejoint.erreur();
        if (const auto* cle = std::get_if<erreurs::CleContactChangee>(&e)) {
            evenements.emplace_back(evenement::CleAConfirmer{cle->texte});
            return {};
        }
        // A member no directory attests even after the refreshes (one its owner has removed
        // since) can never be checked: kept on the relay, the welcome would fail every
        // synchronisation of every conversation after it.
        if (std::holds_alternative<erreurs::FormatInvalide>(e) ||
            std::holds_alternative<erreurs::WelcomeInattendu>(e) ||
            std::holds_alternative<erreurs::MembreNonVerifie>(e) ||
            std::holds_alternative<erreurs::AppareilNonAtteste>(e) || std::holds_alternative<erreurs::Mls>(e) ||
            std::holds_alternative<erreurs::AppareilInconnu>(e))
            return ecarter(e);
        return echec(e);
    }
    // A block of the old group is behind it: the next one is told again.
    oublier_blocage(contexte, *rejoint);
    if (welcome.is_object())
        if (auto rang = welcome.find("rangCommit");
            rang != welcome.end() && rang->is_string() && lire_rang(rang->get<std::string>()))
            contexte.curseurs[*rejoint] = rang->get<std::string>();
    // Joined and saved before the relay may forget the welcome.
    if (auto sauve = sauvegarder_etat(contexte); !sauve) return sauve;
    evenements.emplace_back(evenement::Rejoint{*rejoint});
    return acquitter();
}

ResultatService<void> synchroniser_conversations(ContexteAppareil& contexte, Evenements& evenements) {
    ClientPerso& client = contexte.client;
    auto segment = composant_chemin(client.appareilId);
    if (!segment) return echec(segment.erreur());
    auto annuaire = actualiser_annuaire(contexte, {client.compteId});
    if (!annuaire) return commun::erreur(annuaire.erreur());
    evenements.insert(evenements.end(), annuaire->begin(), annuaire->end());
    auto welcomes = envoyer_requete_e2e(contexte, "GET", "/welcomes/" + *segment);
    if (!welcomes) return commun::erreur(welcomes.erreur());
    if (const Json* liste = tableau(*welcomes, "welcomes"))
        for (const Json& w : *liste)
            if (auto fait = traiter_welcome(contexte, w, std::nullopt, evenements); !fait) return fait;
    for (const std::string& conversation : conversations::lister_conversations_actives(client))
        if (auto fait = relever_messages(contexte, conversation, evenements); !fait) return fait;
    return {};
}

namespace {

ResultatService<Evenements> ajouter(ContexteAppareil& contexte, std::string_view conversation_id,
                                    const std::vector<std::string>& comptes) {
    ClientPerso& client = contexte.client;
    std::vector<std::string> liste = comptes;
    liste.push_back(client.compteId);
    auto evenements = actualiser_annuaire(contexte, liste);
    if (!evenements) return evenements;

    for (int rattrapages = 0;; ++rattrapages) {
        auto reste = regler_commit_en_attente(contexte, conversation_id);
        if (!reste) return commun::erreur(reste.erreur());
        if (*reste) {
            if (rattrapages >= RATTRAPAGES_AJOUT) return commun::erreur(ErreurService(erreurs::Statut{409, "epoque"}));
            continue;
        }
        auto groupe = client::charger_groupe(client, conversation_id);
        if (!groupe) return echec(groupe.erreur());
        // The Welcome would hand the group, unchecked member included, to the devices added.
        if (auto hors = conversations::membre_hors_annuaire(client, *groupe))
            return echec(erreurs::AppareilInconnu{std::move(*hors)});
        std::set<std::string> membres;
        for (auto& m : conversations::identites_membres(*groupe)) membres.insert(std::move(m.appareilId));

        std::vector<std::pair<std::string, std::string>> reclames;  // (package, device)
        for (const std::string& candidat : conversations::appareils_a_ajouter(client, liste, membres)) {
            auto reponse = envoyer_requete_e2e(contexte, "POST", "/keypackages/reclamer",
                                               Json{{"conversationId", conversation_id}, {"appareilId", candidat}});
            if (!reponse || !reponse->is_object()) continue;
            auto paquet = reponse->find("keyPackage");
            if (paquet != reponse->end() && paquet->is_string())
                reclames.emplace_back(paquet->get<std::string>(), candidat);
        }
        if (reclames.empty()) return evenements;

        groupe = client::charger_groupe(client, conversation_id);
        if (!groupe) return echec(groupe.erreur());
        std::vector<mls::structures::KeyPackage> paquets;
        std::vector<std::string> ajoutes;
        for (const auto& [texte_paquet, candidat] : reclames) {
            auto paquet = verifier_paquet(client, texte_paquet, candidat);
            if (!paquet) return commun::erreur(paquet.erreur());
            paquets.push_back(std::move(paquet).valeur());
            ajoutes.push_back(candidat);
        }
        const std::uint64_t epoque = groupe->epoque();
        auto commit = groupe->ajouter(paquets, maintenant_s(contexte));
        if (!commit) return echec(erreurs::Mls{commit.erreur()});
        std::optional<std::string> welcome;
        if (commit->welcome) welcome = encodage::encoder_base64_url(*commit->welcome);
        auto publie = publier_commit(contexte, conversation_id, encodage::encoder_base64_url(commit->commit),
                                     welcome, epoque, ajoutes, {});
        if (publie) return evenements;
        if (!est_statut(publie.erreur(), 409)) {
            abandonner_commit_en_attente(contexte, conversation_id, publie.erreur());
            return commun::erreur(publie.erreur());
        }
        // The relay holds a commit for this epoch: another device's, or this one from an attempt
        // whose answer was lost. The catch-up brings it: this one is merged, another one clears
        // it. Still pending after it, the relay does not hold it: given up, not sent again.
        Evenements ignores;
        auto releve = relever(contexte, conversation_id, ignores, false);
        garder_blocages(contexte, ignores);
        if (!releve) return commun::erreur(releve.erreur());
        if (commit_en_attente(contexte, conversation_id)) {
            if (auto efface = conversations::effacer_commit_en_attente(client, conversation_id); !efface)
                return echec(efface.erreur());
            oublier_commit_propre(contexte, conversation_id);
        }
        if (tous_membres(contexte, conversation_id, ajoutes)) return evenements;
        if (rattrapages >= RATTRAPAGES_AJOUT) return commun::erreur(publie.erreur());
    }
}

}  // namespace

ResultatService<Evenements> ajouter_appareils(ContexteAppareil& contexte, std::string_view conversation_id,
                                              const std::vector<std::string>& comptes) {
    auto evenements = ajouter(contexte, conversation_id, comptes);
    if (!evenements) return commun::erreur(expliquer_blocage(contexte, conversation_id, std::move(evenements).erreur()));
    return evenements;
}

}  // namespace quorlin::perso::appareil
