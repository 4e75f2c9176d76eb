#include "chiffrement_perso/conversations.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "chiffrement_perso/encodage.hpp"
#include "unicode.hpp"
#include "mls/codec.hpp"
#include "mls/structures.hpp"

namespace quorlin::perso::conversations {

namespace {

using erreurs::erreur;
using erreurs::ErreurPerso;
using mls::structures::WireFormat;

std::string texte_identite(const IdentiteMembre& id) { return id.compteId + "/" + id.appareilId; }

std::optional<Octets> cle_de(const std::vector<mls::groupe::Membre>& membres, std::uint32_t feuille) {
    for (const auto& m : membres)
        if (m.feuille == feuille) return m.cle_signature;
    return std::nullopt;
}

std::optional<Octets> identite_de(const std::vector<mls::groupe::Membre>& membres,
                                  std::uint32_t feuille) {
    for (const auto& m : membres)
        if (m.feuille == feuille) return m.identite;
    return std::nullopt;
}

// The kept group, when it is this conversation's and still what the storage holds: nothing in
// the storage changed since the group's last message was written. The conversation's flags are
// the loading's to judge.
bool garde_valable(const ClientPerso& client, const client::GroupeGarde& garde, std::string_view conversation_id) {
    auto info = client.groupes.find(std::string(conversation_id));
    return info != client.groupes.end() && !info->second.retire && !info->second.bloque &&
           garde.conversation == conversation_id && garde.stockage == client.stockage.get() && garde.groupe &&
           garde.revision == client.stockage->revision();
}

// A member the caller lets in although the directory does not hold its device: its identity.
std::optional<IdentiteMembre> admis_sans_annuaire(const ErreurPerso& e, const std::set<std::string>& admis,
                                                  Vue identite) {
    const auto* inconnu = std::get_if<erreurs::AppareilInconnu>(&e);
    if (inconnu == nullptr || !admis.contains(inconnu->texte)) return std::nullopt;
    return lire_identite_membre(identite);
}

// The group id of a public or private message; the other kinds are refused by the caller.
Octets group_id_de(const mls::structures::MLSMessage& message) {
    if (auto* public_ = message.wire_format.si<WireFormat::public_message>())
        return public_->content.group_id;
    return message.wire_format.si<WireFormat::private_message>()->group_id;
}

ResultatPerso<Application> lire_application(std::string_view conversation_id,
                                            const IdentiteMembre& expediteur, Vue cle,
                                            const mls::groupe::MessageTraite& traite) {
    const std::string texte(traite.application.begin(), traite.application.end());
    auto lue = charge::lire_charge(texte);
    if (!lue) return erreur(std::move(lue).erreur());
    const charge::Charge& c = *lue;
    if (c.v != 1 || c.compteId != expediteur.compteId || c.appareilId != expediteur.appareilId ||
        c.conversationId != conversation_id)
        return erreur(erreurs::SignatureInvalide{});
    charge::Preuve preuve = charge::preuve_de(c);
    auto nonce = encodage::decoder_base64_url(c.nonce);
    if (!nonce) return erreur(std::move(nonce).erreur());
    const std::string engagement = charge::calculer_engagement(*nonce, c.genre, c.contenu);
    if (charge::construire_aad_message(c.idClient, engagement) != traite.authenticated_data)
        return erreur(erreurs::SignatureInvalide{});
    if (!charge::verifier_preuve(preuve, engagement, encodage::encoder_base64_url(cle)))
        return erreur(erreurs::SignatureInvalide{});
    return Application{expediteur.compteId, expediteur.appareilId, std::move(preuve)};
}

}  // namespace

std::optional<IdentiteMembre> lire_identite_membre(Vue identite) {
    const std::string texte(identite.begin(), identite.end());
    // Ill-formed bytes name no account or device this device could look up or show.
    if (!unicode::bien_forme(texte)) return std::nullopt;
    const auto barre = texte.find('/');
    if (barre == std::string::npos) return std::nullopt;
    return IdentiteMembre{texte.substr(0, barre), texte.substr(barre + 1)};
}

ResultatPerso<IdentiteMembre> verifier_membre_groupe(const ClientPerso& client, Vue identite,
                                                     Vue cle_signature, bool strict) {
    auto id = lire_identite_membre(identite);
    if (!id) return erreur(erreurs::MembreNonVerifie{});
    auto entree = client.annuaire.find(id->appareilId);
    if (entree == client.annuaire.end()) return erreur(erreurs::AppareilInconnu{texte_identite(*id)});
    const auto& appareil = entree->second;
    if (appareil.compteId != id->compteId) return erreur(erreurs::MembreNonVerifie{});
    auto cle = encodage::decoder_base64_url(appareil.cleSignature);
    if (!cle) return erreur(std::move(cle).erreur());
    if (!std::equal(cle->begin(), cle->end(), cle_signature.begin(), cle_signature.end()))
        return erreur(erreurs::MembreNonVerifie{});
    // A device this device is about to add must be trusted now. Group state made by others is
    // judged leniently: a member revoked or attested by a key its account has since replaced may
    // still be there until a commit removes it, and what it sent before still reads.
    if (strict && client.revoques.contains(id->appareilId)) return erreur(erreurs::MembreNonVerifie{});
    if (appareil.compteId == client.compteId) {
        if (strict && client.cleMaitrePublique != appareil.cleMaitre) return erreur(erreurs::MembreNonVerifie{});
        return std::move(id).value();
    }
    auto contact = client.carnet.contacts.find(appareil.compteId);
    if (contact == client.carnet.contacts.end()) return erreur(erreurs::MembreNonVerifie{});
    const auto& e = contact->second;
    if (e.cleMaitre == appareil.cleMaitre) {
        if (e.alerteChangement) return erreur(erreurs::CleContactChangee{appareil.compteId});
        return std::move(id).value();
    }
    if (!strict && std::find(e.anciennes.begin(), e.anciennes.end(), appareil.cleMaitre) != e.anciennes.end())
        return std::move(id).value();
    return erreur(erreurs::MembreNonVerifie{});
}

std::optional<std::string> membre_hors_annuaire(const ClientPerso& client, const mls::groupe::Groupe& groupe,
                                                const std::set<std::string>& retires) {
    for (const auto& id : identites_membres(groupe))
        if (!client.annuaire.contains(id.appareilId) && !retires.contains(id.appareilId)) return texte_identite(id);
    return std::nullopt;
}

std::vector<std::string> lister_conversations_actives(const ClientPerso& client) {
    std::vector<std::string> ids;
    for (const auto& [id, info] : client.groupes)
        if (!info.bloque && !info.retire) ids.push_back(id);
    return ids;
}

ResultatPerso<void> effacer_commit_en_attente(ClientPerso& client, std::string_view conversation_id) {
    auto groupe = client::charger_groupe(client, conversation_id);
    if (!groupe) return erreur(std::move(groupe).erreur());
    groupe->effacer_commit_en_attente();
    return {};
}

ResultatPerso<void> fusionner_commit_en_attente(ClientPerso& client, std::string_view conversation_id) {
    auto groupe = client::charger_groupe(client, conversation_id);
    if (!groupe) return erreur(std::move(groupe).erreur());
    if (!groupe->commit_en_attente()) return erreur(erreurs::AucunChangementEnAttente{});
    if (auto fusion = groupe->fusionner_commit_en_attente(); !fusion)
        return erreur(erreurs::erreur_fusion_mls(fusion.erreur()));
    return {};
}

ResultatPerso<std::uint64_t> lire_epoque_groupe(ClientPerso& client, std::string_view conversation_id) {
    auto groupe = client::charger_groupe(client, conversation_id);
    if (!groupe) return erreur(std::move(groupe).erreur());
    return groupe->epoque();
}

std::vector<std::string> lister_appareils_compte(const ClientPerso& client, std::string_view compte_id) {
    std::vector<std::string> ids;
    for (const auto& [id, appareil] : client.annuaire)
        if (appareil.compteId == compte_id) ids.push_back(appareil.appareilId);
    return ids;
}

std::vector<IdentiteMembre> identites_membres(const mls::groupe::Groupe& groupe) {
    std::vector<IdentiteMembre> identites;
    for (const auto& membre : groupe.membres())
        if (auto id = lire_identite_membre(membre.identite)) identites.push_back(std::move(*id));
    return identites;
}

std::vector<std::string> appareils_a_ajouter(const ClientPerso& client,
                                             const std::vector<std::string>& comptes,
                                             const std::set<std::string>& membres) {
    std::vector<std::string> ids;
    for (const auto& [id, d] : client.annuaire) {
        if (std::find(comptes.begin(), comptes.end(), d.compteId) == comptes.end() ||
            membres.contains(d.appareilId) || client.revoques.contains(d.appareilId))
            continue;
        bool cle_connue = false;
        if (d.compteId == client.compteId) {
            cle_connue = client.cleMaitrePublique == d.cleMaitre;
        } else if (auto e = client.carnet.contacts.find(d.compteId); e != client.carnet.contacts.end()) {
            cle_connue = !e->second.alerteChangement && e->second.cleMaitre == d.cleMaitre;
        }
        if (cle_connue) ids.push_back(d.appareilId);
    }
    return ids;
}

ResultatPerso<std::string> rejoindre_conversation(ClientPerso& client, std::string_view welcome,
                                                  std::string_view conversation_attendue,
                                                  const std::vector<std::string>& annonces,
                                                  const std::set<std::string>& admis) {
    auto instantane = client::capturer_client(client);
    const auto refus = [&](ErreurPerso e) -> ResultatPerso<std::string> {
        client::remettre_client(client, std::move(instantane));
        return erreur(std::move(e));
    };

    auto octets = encodage::decoder_base64_url(welcome);
    if (!octets) return refus(std::move(octets).erreur());
    auto lu = mls::codec::decoder<mls::structures::MLSMessage>(*octets);
    if (!lu) return refus(erreurs::Mls{lu.erreur()});
    if (lu->wire_format.type() != WireFormat::welcome)
        return refus(erreurs::FormatInvalide{"welcome attendu"});

    const Octets id_attendu(conversation_attendue.begin(), conversation_attendue.end());
    const std::string cle_attendue(conversation_attendue);
    if (auto info = client.groupes.find(cle_attendue); info != client.groupes.end() && info->second.retire) {
        // The old group of a conversation this device was removed from gives way to the new one.
        mls::groupe::Groupe::supprimer(*client.stockage, id_attendu);
        client.groupes.erase(info);
    }
    auto groupe = mls::groupe::Groupe::rejoindre(*client.stockage, *octets);
    if (!groupe) return refus(erreurs::erreur_welcome_mls(groupe.erreur()));
    if (groupe->group_id() != id_attendu) return refus(erreurs::WelcomeInattendu{});

    std::set<std::string> presents;
    for (const auto& membre : groupe->membres()) {
        auto verifie = verifier_membre_groupe(client, membre.identite, membre.cle_signature, false);
        if (!verifie) {
            if (auto admis_id = admis_sans_annuaire(verifie.erreur(), admis, membre.identite)) {
                presents.insert(admis_id->appareilId);
                continue;
            }
            return refus(std::move(verifie).erreur());
        }
        presents.insert(verifie->appareilId);
    }
    for (const std::string& annonce : annonces)
        if (annonce != client.appareilId && !presents.contains(annonce))
            return refus(erreurs::WelcomeInattendu{});
    client.groupes[cle_attendue] = {};
    return cle_attendue;
}

ResultatPerso<MessageTraite> recevoir_message(ClientPerso& client, std::string_view conversation_id,
                                              std::string_view message, const std::set<std::string>& admis) {
    using mls::structures::ContentType;
    const Octets id(conversation_id.begin(), conversation_id.end());
    // The kept group is this call's: it is kept again only once a message of the current epoch
    // has been accepted.
    std::optional<client::GroupeGarde> garde = std::exchange(client.groupe_garde, std::nullopt);
    std::optional<mls::groupe::Groupe> groupe;
    if (garde && garde_valable(client, *garde, conversation_id)) {
        groupe = std::move(garde->groupe);
    } else {
        auto charge = client::charger_groupe(client, conversation_id);
        if (!charge) return erreur(std::move(charge).erreur());
        groupe.emplace(std::move(charge).valeur());
    }
    garde.reset();

    auto octets = encodage::decoder_base64_url(message);
    if (!octets) return erreur(std::move(octets).erreur());
    auto lu = mls::codec::decoder<mls::structures::MLSMessage>(*octets);
    if (!lu) return erreur(erreurs::Mls{lu.erreur()});
    const auto format = lu->wire_format.type();
    if (format != WireFormat::public_message && format != WireFormat::private_message)
        return erreur(erreurs::Mls{"WrongWireFormat"});
    if (group_id_de(*lu) != id) return erreur(erreurs::FormatInvalide{"message d'un autre groupe"});

    // An encrypted message names its content type and epoch in the clear, bound to its content by
    // the encryption. An application message of the current epoch changes a few entries of the
    // group's journal, which the storage follows to undo them, and it needs no view of the
    // members; anything else (a commit, a proposal, a late message) may write the whole state, and
    // the whole storage is copied first.
    const auto* prive = lu->wire_format.si<WireFormat::private_message>();
    const bool courant =
        prive != nullptr && prive->content_type == ContentType::application && prive->epoch == groupe->epoque();
    std::vector<client::Entree> instantane;
    std::optional<mls::stockage::Stockage::Suivi> suivi;
    if (courant)
        suivi.emplace(*client.stockage);
    else
        instantane = client::capturer_stockage_mls(client);
    // Every refusal after this point puts the storage back as it was.
    const auto refus = [&](ErreurPerso e) -> ResultatPerso<MessageTraite> {
        if (suivi)
            suivi->annuler();
        else
            client::reconstruire_stockage_mls(client, std::move(instantane));
        return erreur(std::move(e));
    };
    // The members before a commit, to check what it changes.
    const bool commit_possible = prive == nullptr || prive->content_type == ContentType::commit;
    const auto avant = commit_possible ? groupe->membres() : std::vector<mls::groupe::Membre>{};
    auto traite = groupe->traiter(*octets);
    if (!traite) return refus(erreurs::Mls{traite.erreur()});

    if (traite->genre == ContentType::application) {
        // The sender as the message's own epoch knew it: a late message may come from a member
        // removed since, whose leaf is now blank or another's.
        const mls::groupe::Membre& auteur = traite->auteur;
        auto expediteur = verifier_membre_groupe(client, auteur.identite, auteur.cle_signature, false);
        if (!expediteur) return refus(std::move(expediteur).erreur());
        auto application = lire_application(conversation_id, *expediteur, auteur.cle_signature, *traite);
        if (!application) return refus(std::move(application).erreur());
        if (courant)
            client.groupe_garde = client::GroupeGarde{std::string(conversation_id), client.stockage.get(),
                                                      std::move(groupe), client.stockage->revision()};
        return MessageTraite{std::move(application).valeur()};
    }
    if (traite->genre == ContentType::proposal) {
        // Ignored: kept, it would hold back sending and ride along in this device's next commit.
        groupe->oublier_propositions();
        return MessageTraite{Ignore{}};
    }

    // A commit, already applied to the group: check its author, then every leaf it brought or
    // changed (added members, updates, the author's new leaf).
    if (auto cle = cle_de(avant, traite->expediteur)) {
        auto auteur = verifier_membre_groupe(client, *identite_de(avant, traite->expediteur), *cle, false);
        if (!auteur) return refus(std::move(auteur).erreur());
    }
    for (const auto& membre : groupe->membres()) {
        if (std::find(avant.begin(), avant.end(), membre) != avant.end()) continue;
        auto verifie = verifier_membre_groupe(client, membre.identite, membre.cle_signature, false);
        if (!verifie && admis_sans_annuaire(verifie.erreur(), admis, membre.identite)) continue;
        if (!verifie) {
            const ErreurPerso e = verifie.erreur();
            if (!std::holds_alternative<erreurs::AppareilInconnu>(e) &&
                !std::holds_alternative<erreurs::CleContactChangee>(e))
                client.groupes[std::string(conversation_id)].bloque = true;
            return refus(e);
        }
    }
    Commit commit;
    for (const auto& m : traite->ajoutes)
        if (auto id = lire_identite_membre(m.identite)) commit.ajoutes.push_back(texte_identite(*id));
    for (const auto& m : traite->retires)
        if (auto id = lire_identite_membre(m.identite)) commit.retires.push_back(texte_identite(*id));
    // A commit opens the epoch after the one it was sent in, also for a member it removes (whose
    // group stays at the old epoch, inactive).
    commit.epoque = traite->epoque + 1;
    commit.moi_retire = traite->moi_retire;
    if (commit.moi_retire) client.groupes[std::string(conversation_id)].retire = true;
    return MessageTraite{std::move(commit)};
}

}  // namespace quorlin::perso::conversations
