#include "mls/groupe.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "mls/arbre.hpp"
#include "mls/arbre_ratchet.hpp"
#include "mls/bienvenue.hpp"
#include "mls/calendrier.hpp"
#include "mls/codec.hpp"
#include "mls/etiquettes.hpp"
#include "mls/primitives.hpp"
#include "mls/protection.hpp"
#include "mls/transcription.hpp"
#include "mls/treekem.hpp"

namespace quorlin::mls::groupe {

namespace {

using namespace structures;
using arbre_ratchet::ArbreRatchet;
using primitives::NH;

constexpr std::string_view PREFIXE_GROUPE = "groupe/";
constexpr std::string_view PREFIXE_PSK = "psk/";
constexpr std::string_view PREFIXE_JOURNAL = "journal/";
constexpr CipherSuite SUITE = CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519;

Octets cle_groupe(Vue group_id) {
    return octets::concatener({octets::vue(PREFIXE_GROUPE), group_id});
}
Octets cle_psk(Vue psk_id) { return octets::concatener({octets::vue(PREFIXE_PSK), psk_id}); }

constexpr std::uint8_t JOURNAL_NOEUD = 'n';
constexpr std::uint8_t JOURNAL_FEUILLE = 'f';
Octets cle_journal(Vue group_id, std::uint8_t genre, std::uint32_t indice) {
    return octets::concatener(
        {prefixe_journal(group_id), Vue(&genre, 1), codec::encoder(indice)});
}

void effacer_journal(stockage::Stockage& stockage, Vue group_id) {
    for (const Octets& cle : stockage.cles(prefixe_journal(group_id))) stockage.effacer(cle);
}

// Reads a group's journal back over the secret tree of its stored state.
Resultat<void> relire_journal(const stockage::Stockage& stockage, Vue group_id,
                              arbre_secrets::ArbreSecrets& arbre) {
    const Octets prefixe = prefixe_journal(group_id);
    for (const Octets& cle : stockage.cles(prefixe)) {
        auto valeur = stockage.lire(cle);
        if (!valeur) continue;
        Secret octets(*valeur);
        octets::effacer(valeur->data(), valeur->size());
        const Vue suite = Vue(cle).subspan(prefixe.size());
        auto indice = codec::decoder<std::uint32_t>(suite.subspan(std::min<std::size_t>(1, suite.size())));
        if (suite.size() != 5 || !indice) return erreur("journal du groupe illisible");
        Resultat<void> lu = erreur("genre de partie inconnu");
        if (suite[0] == JOURNAL_NOEUD) lu = arbre.restaurer_noeud(*indice, octets);
        if (suite[0] == JOURNAL_FEUILLE) lu = arbre.restaurer_feuille(*indice, octets);
        if (!lu) return erreur("journal du groupe illisible : " + std::move(lu).erreur());
    }
    return {};
}

// A step on the message secrets, undone unless it ends well.
class Transaction {
public:
    explicit Transaction(arbre_secrets::ArbreSecrets& arbre) : arbre_(&arbre) { arbre.commencer(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (arbre_ != nullptr) arbre_->annuler();
    }
    arbre_secrets::ArbreSecrets::Parties terminer() {
        auto parties = arbre_->terminer();
        arbre_ = nullptr;
        return parties;
    }

private:
    arbre_secrets::ArbreSecrets* arbre_;
};

template <class T>
Erreur<std::string> refus(std::string_view quoi, Resultat<T>&& echec) {
    return erreur(std::string(quoi) + " : " + std::move(echec).erreur());
}

// ---- Stored forms -----------------------------------------------------------------------------

// A member in a past epoch, to check and name the late messages of that epoch: its signature
// key followed by the identity of its credential (the key alone in states of older versions).
struct CleMembre {
    std::uint32_t feuille = 0;
    Octets cle;
};

CleMembre cle_membre(const Membre& m) {
    return {m.feuille, octets::concatener({m.cle_signature, m.identite})};
}
Membre membre_de_cle(const CleMembre& c) {
    const auto taille = static_cast<std::ptrdiff_t>(
        std::min(c.cle.size(), primitives::TAILLE_CLE_VERIFICATION));
    return {c.feuille, Octets(c.cle.begin() + taille, c.cle.end()),
            Octets(c.cle.begin(), c.cle.begin() + taille)};
}
constexpr auto champs(const CleMembre*) { return std::tuple{&CleMembre::feuille, &CleMembre::cle}; }

// What is kept of a past epoch: enough to open its application messages, nothing to send.
struct EpoquePassee {
    GroupContext contexte;
    Secret sender_data_secret;
    Secret arbre_secrets;
    std::vector<CleMembre> cles_signature;
    std::optional<Secret> resumption_psk;
};
constexpr auto champs(const EpoquePassee*) {
    return std::tuple{&EpoquePassee::contexte, &EpoquePassee::sender_data_secret,
                      &EpoquePassee::arbre_secrets, &EpoquePassee::cles_signature,
                      &EpoquePassee::resumption_psk};
}

// A proposal received (or sent) in this epoch, waiting for the commit that uses it.
struct PropositionGardee {
    Octets reference;
    Proposal proposition;
    std::uint32_t expediteur = 0;
};
constexpr auto champs(const PropositionGardee*) {
    return std::tuple{&PropositionGardee::reference, &PropositionGardee::proposition,
                      &PropositionGardee::expediteur};
}

struct ReglagesStockes {
    std::uint8_t handshake_chiffre = 1;
    std::uint32_t epoques_passees = 0;
    std::uint32_t avance_max = 0;
    std::uint32_t cles_gardees_max = 0;
    std::uint32_t bloc_bourrage = 0;
    std::uint32_t reprises_passees = 0;
};
constexpr auto champs(const ReglagesStockes*) {
    return std::tuple{&ReglagesStockes::handshake_chiffre, &ReglagesStockes::epoques_passees,
                      &ReglagesStockes::avance_max,        &ReglagesStockes::cles_gardees_max,
                      &ReglagesStockes::bloc_bourrage,     &ReglagesStockes::reprises_passees};
}

// The secrets and hashes a member holds in an epoch, kept as they are.
struct SecretsGroupe {
    Secret graine_signature;
    Secret init_secret;  // the next epoch's
    Secret sender_data_secret;
    Secret exporter_secret;
    Secret membership_key;
    Secret epoch_authenticator;
    // Only the current epoch's here; past ones go with the past epochs the settings keep.
    Secret resumption_psk;
    Octets interim_transcript_hash;
    Octets confirmation_tag;
};
constexpr auto champs(const SecretsGroupe*) {
    return std::tuple{&SecretsGroupe::graine_signature,   &SecretsGroupe::init_secret,
                      &SecretsGroupe::sender_data_secret, &SecretsGroupe::exporter_secret,
                      &SecretsGroupe::membership_key,     &SecretsGroupe::epoch_authenticator,
                      &SecretsGroupe::resumption_psk,     &SecretsGroupe::interim_transcript_hash,
                      &SecretsGroupe::confirmation_tag};
}

// What follows the epoch: whether this member is still in, the past epochs kept, the proposals
// waiting for a commit and the next state that this member's own commit would lead to.
struct Suivi {
    std::uint8_t actif = 1;
    std::vector<EpoquePassee> passees;
    std::vector<PropositionGardee> propositions;
    std::optional<Secret> en_attente;
    // The private key of the leaf this member proposed in an update, until a commit takes it.
    std::optional<Secret> cle_mise_a_jour;
};
constexpr auto champs(const Suivi*) {
    return std::tuple{&Suivi::actif, &Suivi::passees, &Suivi::propositions, &Suivi::en_attente,
                      &Suivi::cle_mise_a_jour};
}

struct EtatStocke {
    ReglagesStockes reglages;
    GroupContext contexte;
    Octets arbre;
    Secret cles_privees;
    SecretsGroupe secrets;
    Secret arbre_secrets;
    Suivi suivi;
};
constexpr auto champs(const EtatStocke*) {
    return std::tuple{&EtatStocke::reglages, &EtatStocke::contexte,      &EtatStocke::arbre,
                      &EtatStocke::cles_privees, &EtatStocke::secrets, &EtatStocke::arbre_secrets,
                      &EtatStocke::suivi};
}

Membre membre_de(const ArbreRatchet& arbre, std::uint32_t indice) {
    const LeafNode& f = *arbre.feuille(indice);
    const Octets* identite = f.credential.si<CredentialType::basic>();
    return {indice, identite != nullptr ? *identite : Octets{}, f.signature_key};
}

}  // namespace

// One entry per changed part, so that a message writes what it changed and no more. The group's
// id is written with its length, so that no group's entries start with another's.
Octets prefixe_journal(Vue group_id) {
    return octets::concatener(
        {octets::vue(PREFIXE_JOURNAL), codec::encoder(Octets(group_id.begin(), group_id.end()))});
}

// ---- The state in memory ----------------------------------------------------------------------

struct Groupe::Etat {
    Reglages reglages;
    GroupContext contexte;
    ArbreRatchet arbre;
    treekem::ClesPrivees cles;
    SecretsGroupe secrets;
    std::optional<arbre_secrets::ArbreSecrets> secrets_messages;
    Suivi suivi;
    // The signature key expanded from its seed, once: never stored, gone with the state.
    mutable std::optional<primitives::CleSignature> signataire_;

    std::uint32_t moi() const { return cles.feuille(); }

    Resultat<const primitives::CleSignature*> signataire() const {
        if (!signataire_) {
            auto cle = primitives::CleSignature::depuis_graine(secrets.graine_signature);
            if (!cle) return erreur(std::move(cle).erreur());
            signataire_ = std::move(cle).valeur();
        }
        return &*signataire_;
    }

    // The fields of `EtatStocke` written as they are, without copying them into one first, into
    // a buffer made large enough for the tree and the pending state at once: a wiping writer
    // copies and wipes all it wrote each time it grows.
    // The node hashes are left out of a pending state, which is kept whole inside the current
    // one: they would be written twice, and a group works them out again once, at its first
    // commit of the epoch.
    Secret encoder(bool avec_hachages = true) const {
        const ReglagesStockes r{static_cast<std::uint8_t>(reglages.handshake_chiffre ? 1 : 0),
                                reglages.epoques_passees,
                                reglages.ratchet.avance_max,
                                reglages.ratchet.cles_gardees_max,
                                static_cast<std::uint32_t>(reglages.bloc_bourrage),
                                reglages.reprises_passees};
        const Octets& fil = arbre.encoder();
        const Secret cles_codees = cles.encoder();
        const Secret arbre_secrets = secrets_messages->sauver();
        const Octets hachages = avec_hachages ? arbre.sauver_hachages() : Octets{};
        std::size_t passees = 0;
        for (const EpoquePassee& e : suivi.passees)
            passees += e.arbre_secrets.size() + e.cles_signature.size() * 80;
        Octets sortie;
        sortie.reserve(1024 + fil.size() + cles_codees.size() + arbre_secrets.size() + passees +
                       hachages.size() + (suivi.en_attente ? suivi.en_attente->size() : 0));
        codec::Ecrivain e(sortie, true);
        codec::Codec<ReglagesStockes>::ecrire(e, r);
        codec::Codec<GroupContext>::ecrire(e, contexte);
        codec::Codec<Octets>::ecrire(e, fil);
        codec::Codec<Secret>::ecrire(e, cles_codees);
        codec::Codec<SecretsGroupe>::ecrire(e, secrets);
        codec::Codec<Secret>::ecrire(e, arbre_secrets);
        codec::Codec<Suivi>::ecrire(e, suivi);
        // Then the tree's node hashes, with the digest of the tree they belong to.
        if (avec_hachages)
            codec::Codec<Octets>::ecrire(e, octets::concatener({arbre.empreinte(), hachages}));
        Secret code(sortie);
        octets::effacer(sortie.data(), sortie.size());
        return code;
    }

    static Resultat<Etat> decoder(Vue octets) {
        // The stored state, then the tree's node hashes (absent from states of older versions).
        codec::Lecteur l(octets);
        EtatStocke s{};
        codec::Codec<EtatStocke>::lire(l, s);
        Octets hachages;
        if (!l.fin()) codec::Codec<Octets>::lire(l, hachages);
        if (!l.echec() && !l.fin()) l.echouer("octets en trop après la structure");
        if (l.echec()) return erreur("état du groupe illisible : " + l.raison());
        Etat e;
        e.reglages = {s.reglages.handshake_chiffre != 0,
                      s.reglages.epoques_passees,
                      {s.reglages.avance_max, s.reglages.cles_gardees_max},
                      s.reglages.bloc_bourrage,
                      s.reglages.reprises_passees};
        e.contexte = std::move(s.contexte);
        auto arbre = ArbreRatchet::decoder(s.arbre);
        if (!arbre) return refus("état du groupe illisible", std::move(arbre));
        e.arbre = std::move(arbre).valeur();
        // Hashes stored with another tree than this one are left aside and worked out anew.
        if (hachages.size() >= NH &&
            octets::egaux(Vue(hachages).first(NH), primitives::hacher(s.arbre)) &&
            !e.arbre.reprendre_hachages(Vue(hachages).subspan(NH)))
            return erreur("état du groupe illisible : hachages de l'arbre illisibles");
        auto cles = treekem::ClesPrivees::decoder(s.cles_privees);
        if (!cles) return refus("état du groupe illisible", std::move(cles));
        e.cles = std::move(cles).valeur();
        e.secrets = std::move(s.secrets);
        auto messages = arbre_secrets::ArbreSecrets::restaurer(s.arbre_secrets, e.reglages.ratchet);
        if (!messages) return refus("état du groupe illisible", std::move(messages));
        e.secrets_messages.emplace(std::move(messages).valeur());
        e.suivi = std::move(s.suivi);
        if (e.arbre.feuille(e.moi()) == nullptr)
            return erreur("état du groupe illisible : feuille de ce membre absente de l'arbre");
        return e;
    }

    // The epoch's secrets, once the key schedule has run.
    void installer(const calendrier::SecretsEpoque& derives) {
        secrets.init_secret = derives.init_secret;
        secrets.sender_data_secret = derives.sender_data_secret;
        secrets.exporter_secret = derives.exporter_secret;
        secrets.membership_key = derives.membership_key;
        secrets.epoch_authenticator = derives.epoch_authenticator;
        secrets.resumption_psk = derives.resumption_psk;
        secrets_messages.emplace(derives.encryption_secret, arbre.feuilles(), reglages.ratchet);
    }

    // Adds the current epoch to a list of past ones, the oldest dropped beyond the setting.
    void archiver(std::vector<EpoquePassee>& liste) const {
        EpoquePassee passee{contexte, secrets.sender_data_secret, secrets_messages->sauver(), {},
                            secrets.resumption_psk};
        for (std::uint32_t i : arbre.membres())
            passee.cles_signature.push_back(cle_membre(membre_de(arbre, i)));
        liste.push_back(std::move(passee));
        while (liste.size() > std::max(reglages.epoques_passees, reglages.reprises_passees))
            liste.erase(liste.begin());
        for (std::size_t i = 0; i + reglages.reprises_passees < liste.size(); ++i)
            liste[i].resumption_psk.reset();
    }

    // A member removed from the group keeps nothing that opens its messages or speaks in it.
    void oublier_secrets() {
        secrets = SecretsGroupe{};
        signataire_.reset();
        treekem::ClesPrivees aucune;
        aucune.placer(moi());
        cles = std::move(aucune);
        secrets_messages.emplace(Secret::zeros(NH), arbre.feuilles(), reglages.ratchet);
        suivi = Suivi{};
        suivi.actif = 0;
    }

    protection::CleSignatureDe cles_courantes() const {
        return [this](const Sender& s) -> Resultat<Octets> {
            const std::uint32_t* i = s.si<SenderType::member>();
            if (i == nullptr) return erreur("expéditeur qui n'est pas membre du groupe");
            const LeafNode* f = arbre.feuille(*i);
            if (f == nullptr) return erreur("expéditeur inconnu du groupe");
            return f->signature_key;
        };
    }
};

namespace {

using Etat = Groupe::Etat;

// ---- Proposals --------------------------------------------------------------------------------

// A proposal of a commit with the member who made it.
struct PropositionDe {
    const Proposal* proposition = nullptr;
    std::uint32_t expediteur = 0;
};

// What the proposals of a commit do to the group.
struct Effet {
    ArbreRatchet arbre;
    std::vector<Extension> extensions;
    std::vector<std::uint32_t> ajoutes;  // the new members' leaves
    std::vector<const KeyPackage*> paquets;
    std::vector<Membre> retires;
    std::vector<PreSharedKeyID> psks;
    bool chemin_exige = false;
};

// A proposal checked on its own, before any commit carries it.
constexpr std::uint32_t PERSONNE = std::numeric_limits<std::uint32_t>::max();

// Checks a proposal list as a commit of member `committer` carries it, then applies it to a
// copy of the tree in the order that every member follows: extensions, updates, removals,
// additions.
Resultat<Effet> appliquer_propositions(const Etat& etat, std::span<const PropositionDe> liste,
                                       std::uint32_t committer,
                                       std::optional<std::uint64_t> maintenant = std::nullopt) {
    // The tree's hashes are worked out before it is copied, so that they are kept with it for
    // the next commit of the epoch, and the copy works out only what the proposals change.
    etat.arbre.hachage();
    Effet effet{etat.arbre, etat.contexte.extensions, {}, {}, {}, {}, liste.empty()};
    const ArbreRatchet& arbre = etat.arbre;
    std::set<std::uint32_t> touches;  // leaves updated or removed
    std::set<Octets, octets::Ordre> cles_signature_ajoutees;
    std::set<Octets, octets::Ordre> psks_vus;
    bool extensions_vues = false;

    for (const PropositionDe& p : liste) {
        switch (p.proposition->type()) {
            case ProposalType::add: {
                const KeyPackage& kp = p.proposition->si<ProposalType::add>()->key_package;
                if (!cles_signature_ajoutees.insert(kp.leaf_node.signature_key).second)
                    return erreur("deux ajouts du même membre");
                break;
            }
            case ProposalType::update: {
                if (p.expediteur == committer)
                    return erreur("mise à jour de son propre membre dans son commit");
                if (arbre.feuille(p.expediteur) == nullptr)
                    return erreur("mise à jour d'un membre absent");
                if (!touches.insert(p.expediteur).second)
                    return erreur("membre mis à jour ou retiré deux fois");
                effet.chemin_exige = true;
                break;
            }
            case ProposalType::remove: {
                std::uint32_t retire = p.proposition->si<ProposalType::remove>()->removed;
                if (retire == committer) return erreur("retrait de l'auteur du commit");
                if (arbre.feuille(retire) == nullptr) return erreur("retrait d'un membre absent");
                if (!touches.insert(retire).second)
                    return erreur("membre mis à jour ou retiré deux fois");
                effet.chemin_exige = true;
                break;
            }
            case ProposalType::psk: {
                const PreSharedKeyID& id = p.proposition->si<ProposalType::psk>()->psk;
                const ResumptionPsk* reprise = id.psktype.si<PSKType::resumption>();
                if (reprise != nullptr && reprise->usage != ResumptionPSKUsage::application)
                    return erreur("clé pré-partagée de reprise non prise en charge");
                if (id.psk_nonce.size() != NH) return erreur("nonce de clé pré-partagée invalide");
                if (!psks_vus.insert(codec::encoder(id.psktype)).second)
                    return erreur("clé pré-partagée proposée deux fois");
                break;
            }
            case ProposalType::group_context_extensions:
                if (extensions_vues) return erreur("deux changements d'extensions du groupe");
                extensions_vues = true;
                effet.chemin_exige = true;
                break;
            default: return erreur("proposition non prise en charge");
        }
    }

    for (const PropositionDe& p : liste)
        if (const auto* g = p.proposition->si<ProposalType::group_context_extensions>())
            effet.extensions = g->extensions;
    // Leaves are checked in the group as the commit leaves it.
    GroupContext contexte = etat.contexte;
    contexte.extensions = effet.extensions;
    for (const PropositionDe& p : liste)
        if (const auto* u = p.proposition->si<ProposalType::update>()) {
            auto valide = arbre_ratchet::valider_feuille(
                u->leaf_node, arbre_ratchet::OrigineFeuille::mise_a_jour,
                {.contexte = &contexte,
                 .arbre = &effet.arbre,
                 .indice = p.expediteur,
                 .maintenant = {}});
            if (!valide) return refus("mise à jour refusée", std::move(valide));
            effet.arbre.remplacer(p.expediteur, u->leaf_node);
        }
    for (const PropositionDe& p : liste)
        if (const auto* r = p.proposition->si<ProposalType::remove>()) {
            effet.retires.push_back(membre_de(effet.arbre, r->removed));
            effet.arbre.retirer(r->removed);
        }
    for (const PropositionDe& p : liste)
        if (const auto* a = p.proposition->si<ProposalType::add>()) {
            auto valide =
                paquet_cles::valider(a->key_package, {.contexte = &contexte,
                                                               .arbre = &effet.arbre,
                                                               .indice = 0,
                                                               .maintenant = maintenant});
            if (!valide) return refus("ajout refusé", std::move(valide));
            effet.ajoutes.push_back(effet.arbre.ajouter(a->key_package.leaf_node));
            effet.paquets.push_back(&a->key_package);
        }
    // New extensions must suit every member the commit leaves in the group.
    if (extensions_vues)
        for (std::uint32_t i : effet.arbre.membres())
            if (auto r = arbre_ratchet::verifier_capacites_groupe(
                    effet.arbre.feuille(i)->capabilities, effet.extensions);
                !r)
                return refus("extensions du groupe refusées", std::move(r));
    for (const PropositionDe& p : liste)
        if (const auto* k = p.proposition->si<ProposalType::psk>()) effet.psks.push_back(k->psk);
    return effet;
}

// The PSK secret of a list of pre-shared keys: external ones found in the storage, resumption
// ones of this group's current or kept past epochs (`etat`, none for a member who joins).
Resultat<Secret> secret_psks(const stockage::Stockage& stockage,
                             std::span<const PreSharedKeyID> ids, const Etat* etat) {
    std::vector<Secret> valeurs;
    for (const PreSharedKeyID& id : ids) {
        const Octets* psk_id = id.psktype.si<PSKType::external>();
        if (psk_id == nullptr) {
            const ResumptionPsk& reprise = *id.psktype.si<PSKType::resumption>();
            const Secret* secret = nullptr;
            if (etat != nullptr && reprise.usage == ResumptionPSKUsage::application &&
                reprise.psk_group_id == etat->contexte.group_id) {
                if (reprise.psk_epoch == etat->contexte.epoch) secret = &etat->secrets.resumption_psk;
                for (const EpoquePassee& e : etat->suivi.passees)
                    if (e.contexte.epoch == reprise.psk_epoch && e.resumption_psk)
                        secret = &*e.resumption_psk;
            }
            if (secret == nullptr) return erreur("clé pré-partagée de reprise inconnue");
            valeurs.push_back(*secret);
            continue;
        }
        auto valeur = stockage.lire(cle_psk(*psk_id));
        if (!valeur) return erreur("clé pré-partagée inconnue");
        valeurs.emplace_back(*valeur);
        octets::effacer(valeur->data(), valeur->size());
    }
    std::vector<calendrier::Psk> psks;
    for (std::size_t i = 0; i < ids.size(); ++i) psks.push_back({&ids[i], valeurs[i]});
    return calendrier::psk_secret(psks);
}

// A received MLSMessage, of the one protocol version this library speaks.
Resultat<MLSMessage> lire_message(Vue octets_message) {
    auto lu = codec::decoder<MLSMessage>(octets_message);
    if (!lu) return refus("message illisible", std::move(lu));
    if (lu->version != ProtocolVersion::mls10) return erreur("message d'une autre version de MLS");
    return lu;
}

// The largest Welcome taken follows the largest group a tree may hold (FEUILLES_MAX leaves): a
// device's leaf with its share of the parent nodes and of the new members' secrets takes about
// 180 bytes (a Welcome for 4,096 members is 737 KB), and 256 per leaf leaves room for longer
// credentials. Its base64 form still fits in a relay reply's cap.
constexpr std::size_t OCTETS_PAR_FEUILLE_WELCOME = 256;
constexpr std::size_t TAILLE_MAX_WELCOME = std::size_t{arbre_ratchet::FEUILLES_MAX} * OCTETS_PAR_FEUILLE_WELCOME;

const char* const SIGNATAIRE_ABSENT = "signataire du Welcome absent de l'arbre";

// The leaf at `indice` of a tree in its wire form.
Resultat<LeafNode> feuille_de(const RatchetTree& fil, std::uint32_t indice) {
    const std::uint64_t x = 2 * std::uint64_t{indice};
    if (x >= fil.size() || !fil[x] || fil[x]->type() != NodeType::leaf)
        return erreur(SIGNATAIRE_ABSENT);
    return *fil[x]->si<NodeType::leaf>();
}

// The same, read from the encoded tree one node at a time without building the tree, which
// must not hold more nodes than a tree may.
Resultat<LeafNode> feuille_du_fil(Vue fil, std::uint32_t indice) {
    codec::Lecteur l(fil);
    codec::Lecteur noeuds = l.sous_lecteur(l.longueur());
    const std::uint64_t cible = 2 * std::uint64_t{indice};
    std::optional<LeafNode> trouvee;
    std::uint64_t x = 0;
    for (; !noeuds.fin() && !noeuds.echec(); ++x) {
        if (x >= 2 * std::uint64_t{arbre_ratchet::FEUILLES_MAX}) return erreur("arbre trop grand");
        std::optional<Node> noeud;
        codec::Codec<std::optional<Node>>::lire(noeuds, noeud);
        if (x == cible && noeud && noeud->type() == NodeType::leaf)
            trouvee = std::move(*noeud->si<NodeType::leaf>());
    }
    if (noeuds.echec()) return erreur("arbre du Welcome illisible : " + noeuds.raison());
    if (!trouvee) return erreur(SIGNATAIRE_ABSENT);
    return std::move(*trouvee);
}

Octets message(FormatMessage corps) {
    return codec::encoder(MLSMessage{ProtocolVersion::mls10, std::move(corps)});
}

// Protects a content signed in the current epoch with the wire format of the settings.
Resultat<Octets> envoyer(Etat& etat, AuthenticatedContent contenu) {
    if (contenu.wire_format == WireFormat::private_message) {
        protection::Epoque epoque{etat.contexte, etat.secrets.sender_data_secret, etat.secrets.membership_key,
                                  *etat.secrets_messages};
        auto prive = protection::proteger_prive(std::move(contenu), epoque, {etat.reglages.bloc_bourrage});
        if (!prive) return erreur(std::move(prive).erreur());
        return message(FormatMessage::de<WireFormat::private_message>(std::move(prive).valeur()));
    }
    auto publique = protection::proteger_public(contenu, etat.contexte, etat.secrets.membership_key);
    if (!publique) return erreur(std::move(publique).erreur());
    return message(FormatMessage::de<WireFormat::public_message>(std::move(publique).valeur()));
}

FramedContent contenu_de(const Etat& etat, Contenu corps, Vue authenticated_data = {}) {
    return {etat.contexte.group_id, etat.contexte.epoch, Sender::de<SenderType::member>(etat.moi()),
            Octets(authenticated_data.begin(), authenticated_data.end()), std::move(corps)};
}

WireFormat format_handshake(const Etat& etat) {
    return etat.reglages.handshake_chiffre ? WireFormat::private_message
                                           : WireFormat::public_message;
}

// The new epoch a commit leads to, from the group context with its new tree hash: transcript
// hashes, key schedule and confirmation tag.
struct NouvelleEpoque {
    calendrier::SecretsEpoque secrets;
    Octets confirmation_tag;
    Octets interim;
};
NouvelleEpoque avancer_epoque(const Etat& etat, const AuthenticatedContent& commit,
                              GroupContext& contexte, Vue commit_secret, Vue psk_secret) {
    contexte.confirmed_transcript_hash =
        transcription::hash_confirme(etat.secrets.interim_transcript_hash, commit);
    NouvelleEpoque n;
    n.secrets = calendrier::deriver_epoque(etat.secrets.init_secret, commit_secret, psk_secret, contexte);
    n.confirmation_tag = transcription::confirmation_tag(n.secrets.confirmation_key,
                                                         contexte.confirmed_transcript_hash);
    n.interim =
        transcription::hash_intermediaire(contexte.confirmed_transcript_hash, n.confirmation_tag);
    return n;
}

// The group context of the epoch a commit opens, before its tree hash is known.
GroupContext contexte_suivant(const Etat& etat, const Effet& effet) {
    GroupContext c = etat.contexte;
    ++c.epoch;
    c.extensions = effet.extensions;
    return c;
}

}  // namespace

// ---- Creation, loading, joining ---------------------------------------------------------------

Groupe::Groupe(stockage::Stockage& stockage, std::unique_ptr<Etat> etat)
    : stockage_(&stockage), etat_(std::move(etat)) {}
Groupe::Groupe(Groupe&&) noexcept = default;
Groupe& Groupe::operator=(Groupe&&) noexcept = default;
Groupe::~Groupe() = default;

// The whole state, which holds what the journal held.
void Groupe::sauver() {
    stockage_->ecrire(cle_groupe(etat_->contexte.group_id), etat_->encoder());
    effacer_journal(*stockage_, etat_->contexte.group_id);
}

void Groupe::sauver_parties(const arbre_secrets::ArbreSecrets::Parties& parties) {
    const Octets& id = etat_->contexte.group_id;
    const arbre_secrets::ArbreSecrets& arbre = *etat_->secrets_messages;
    for (std::uint32_t x : parties.noeuds)
        stockage_->ecrire(cle_journal(id, JOURNAL_NOEUD, x), arbre.sauver_noeud(x));
    for (std::uint32_t f : parties.feuilles)
        stockage_->ecrire(cle_journal(id, JOURNAL_FEUILLE, f), arbre.sauver_feuille(f));
}

Resultat<Groupe> Groupe::creer(stockage::Stockage& stockage, Vue group_id,
                               const paquet_cles::Identite& moi, Reglages reglages) {
    if (stockage.lire(cle_groupe(group_id))) return erreur("groupe déjà présent");
    primitives::Paire chiffrement = primitives::generer_dh();
    LeafNode feuille;
    feuille.encryption_key = chiffrement.publique;
    feuille.signature_key = moi.cle_signature;
    feuille.credential = Credential::de<CredentialType::basic>(moi.identite);
    feuille.capabilities = paquet_cles::capacites();
    // The creator's leaf is made as a key package's is, valid for as long as the group lives.
    feuille.leaf_node_source = SourceFeuille::de<LeafNodeSource::key_package>(
        Lifetime{0, std::numeric_limits<std::uint64_t>::max()});
    auto signe = arbre_ratchet::signer_feuille(feuille, moi.graine_signature, group_id, 0);
    if (!signe) return erreur(std::move(signe).erreur());

    auto etat = std::make_unique<Etat>();
    etat->reglages = reglages;
    etat->arbre = ArbreRatchet(std::move(feuille));
    etat->cles = treekem::ClesPrivees(0, std::move(chiffrement.privee));
    etat->secrets.graine_signature = moi.graine_signature;
    etat->contexte.group_id.assign(group_id.begin(), group_id.end());
    etat->contexte.tree_hash = etat->arbre.hachage();
    // The first epoch starts from a random init secret; its confirmation tag covers the empty
    // transcript.
    Secret init = primitives::secret_aleatoire(NH);
    auto secrets = calendrier::deriver_epoque(init, Secret::zeros(NH), Secret::zeros(NH),
                                              etat->contexte);
    etat->installer(secrets);
    etat->secrets.confirmation_tag = transcription::confirmation_tag(secrets.confirmation_key, {});
    etat->secrets.interim_transcript_hash = transcription::hash_intermediaire({}, etat->secrets.confirmation_tag);
    Groupe groupe(stockage, std::move(etat));
    groupe.sauver();
    return groupe;
}

Resultat<Groupe> Groupe::charger(stockage::Stockage& stockage, Vue group_id) {
    auto octets = stockage.lire(cle_groupe(group_id));
    if (!octets) return erreur("groupe inconnu");
    auto etat = Etat::decoder(*octets);
    octets::effacer(octets->data(), octets->size());
    if (!etat) return erreur(std::move(etat).erreur());
    if (auto journal = relire_journal(stockage, group_id, *etat->secrets_messages); !journal)
        return erreur(std::move(journal).erreur());
    return Groupe(stockage, std::make_unique<Etat>(std::move(etat).valeur()));
}

std::vector<Octets> Groupe::groupes(const stockage::Stockage& stockage) {
    std::vector<Octets> ids;
    for (Octets& cle : stockage.cles(octets::vue(PREFIXE_GROUPE)))
        ids.emplace_back(cle.begin() + static_cast<std::ptrdiff_t>(PREFIXE_GROUPE.size()),
                         cle.end());
    return ids;
}

void Groupe::supprimer(stockage::Stockage& stockage, Vue group_id) {
    stockage.effacer(cle_groupe(group_id));
    effacer_journal(stockage, group_id);
}

Resultat<Groupe> Groupe::rejoindre(stockage::Stockage& stockage, Vue welcome,
                                   const std::optional<RatchetTree>& arbre_donne,
                                   Reglages reglages) {
    if (welcome.size() > TAILLE_MAX_WELCOME) return erreur("Welcome trop grand");
    auto lu = lire_message(welcome);
    if (!lu) return erreur(std::move(lu).erreur());
    const Welcome* w = lu->wire_format.si<WireFormat::welcome>();
    if (w == nullptr) return erreur("Welcome attendu");
    if (w->cipher_suite != SUITE) return erreur("suite de chiffrement non prise en charge");

    std::optional<paquet_cles::PaquetPrive> paquet;
    for (const EncryptedGroupSecrets& s : w->secrets)
        if ((paquet = paquet_cles::trouver(stockage, s.new_member))) break;
    if (!paquet) return erreur("Welcome destiné à aucun de nos key packages");

    auto secrets = bienvenue::dechiffrer_secrets(*w, paquet->key_package, paquet->init_privee);
    if (!secrets) return erreur(std::move(secrets).erreur());
    auto psk = secret_psks(stockage, secrets->psks, nullptr);
    if (!psk) return erreur(std::move(psk).erreur());
    auto info = bienvenue::dechiffrer_group_info(*w, secrets->joiner_secret, *psk);
    if (!info) return erreur(std::move(info).erreur());
    const GroupContext& contexte = info->group_context;
    if (contexte.version != ProtocolVersion::mls10 || contexte.cipher_suite != SUITE)
        return erreur("suite de chiffrement non prise en charge");
    if (stockage.lire(cle_groupe(contexte.group_id))) return erreur("groupe déjà présent");

    // The group info is proved to come from the group (confirmation tag, then the signer's
    // signature, its key read from the wire tree node by node) before the tree is built: a
    // forged Welcome costs no more than its size.
    auto epoque = bienvenue::verifier_confirmation(*info, secrets->joiner_secret, *psk);
    if (!epoque) return refus("Welcome non confirmé", std::move(epoque));
    const Octets* fil_code = nullptr;
    for (const Extension& e : info->extensions)
        if (e.extension_type == ExtensionType::ratchet_tree && fil_code == nullptr)
            fil_code = &e.extension_data;
    if (!arbre_donne && fil_code == nullptr) return erreur("Welcome sans arbre");
    auto signataire = arbre_donne ? feuille_de(*arbre_donne, info->signer)
                                  : feuille_du_fil(*fil_code, info->signer);
    if (!signataire) return erreur(std::move(signataire).erreur());
    auto signature = bienvenue::verifier_signature(*info, signataire->signature_key);
    if (!signature) return refus("signature du Welcome invalide", std::move(signature));

    std::optional<RatchetTree> fil = arbre_donne;
    if (!fil) {
        auto decode = codec::decoder<RatchetTree>(*fil_code);
        if (!decode) return refus("arbre du Welcome illisible", std::move(decode));
        fil = std::move(decode).valeur();
    }
    auto arbre = ArbreRatchet::depuis_fil(std::move(*fil));
    if (!arbre) return refus("arbre du Welcome invalide", std::move(arbre));
    if (!octets::egaux(arbre->hachage(), contexte.tree_hash))
        return erreur("arbre du Welcome différent de celui du groupe");
    auto valide = arbre->verifier(contexte);
    if (!valide) return refus("arbre du Welcome invalide", std::move(valide));

    std::optional<std::uint32_t> moi;
    for (std::uint32_t i : arbre->membres())
        if (*arbre->feuille(i) == paquet->key_package.leaf_node) moi = i;
    if (!moi) return erreur("Welcome dont l'arbre ne nous compte pas");

    auto etat = std::make_unique<Etat>();
    etat->reglages = reglages;
    etat->contexte = contexte;
    etat->arbre = std::move(arbre).valeur();
    etat->cles = treekem::ClesPrivees(*moi, paquet->encryption_privee);
    if (secrets->path_secret) {
        auto chemin = treekem::installer_secret_chemin(
            etat->arbre, info->signer, secrets->path_secret->path_secret, etat->cles);
        if (!chemin) return refus("secret de chemin du Welcome invalide", std::move(chemin));
    }
    etat->secrets.graine_signature = paquet->graine_signature;
    etat->installer(*epoque);
    etat->secrets.confirmation_tag = info->confirmation_tag;
    etat->secrets.interim_transcript_hash = transcription::hash_intermediaire(
        contexte.confirmed_transcript_hash, info->confirmation_tag);

    paquet_cles::consommer(stockage, *paquet);
    Groupe groupe(stockage, std::move(etat));
    groupe.sauver();
    return groupe;
}

// ---- Reading ----------------------------------------------------------------------------------

const Octets& Groupe::group_id() const { return etat_->contexte.group_id; }
std::uint64_t Groupe::epoque() const { return etat_->contexte.epoch; }
std::uint32_t Groupe::ma_feuille() const { return etat_->moi(); }
bool Groupe::actif() const { return etat_->suivi.actif; }
const GroupContext& Groupe::contexte() const { return etat_->contexte; }
const Secret& Groupe::epoch_authenticator() const { return etat_->secrets.epoch_authenticator; }
bool Groupe::commit_en_attente() const { return etat_->suivi.en_attente.has_value(); }

void Groupe::oublier_propositions() {
    if (etat_->suivi.propositions.empty()) return;
    etat_->suivi.propositions.clear();
    sauver();
}

std::vector<Membre> Groupe::membres() const {
    std::vector<Membre> membres;
    for (std::uint32_t i : etat_->arbre.membres()) membres.push_back(membre_de(etat_->arbre, i));
    return membres;
}

Resultat<Secret> Groupe::exporter(std::string_view etiquette, Vue contexte,
                                  std::size_t longueur) const {
    if (!etat_->suivi.actif) return erreur("membre retiré du groupe");
    if (longueur > 255 * NH) return erreur("longueur d'export trop grande");
    return calendrier::exporter(etat_->secrets.exporter_secret, etiquette, contexte, longueur);
}

// ---- Sending ----------------------------------------------------------------------------------

Resultat<Octets> Groupe::proteger(Vue texte, Vue authenticated_data) {
    if (!etat_->suivi.actif) return erreur("membre retiré du groupe");
    if (!etat_->suivi.propositions.empty()) return erreur("propositions en attente d'un commit");
    auto cle = etat_->signataire();
    if (!cle) return erreur(std::move(cle).erreur());
    AuthenticatedContent signe = protection::signer_contenu(
        WireFormat::private_message,
        contenu_de(*etat_, Contenu::de<ContentType::application>(Octets(texte.begin(), texte.end())),
                   authenticated_data),
        etat_->contexte, **cle);
    Transaction transaction(*etat_->secrets_messages);
    auto chiffre = envoyer(*etat_, std::move(signe));
    if (!chiffre) return chiffre;
    sauver_parties(transaction.terminer());
    return chiffre;
}

Resultat<Octets> Groupe::proposer(Proposal proposition) {
    if (!etat_->suivi.actif) return erreur("membre retiré du groupe");
    if (proposition.type() == ProposalType::update)
        return erreur("une mise à jour se propose avec sa nouvelle clé");
    return envoyer_proposition(std::move(proposition));
}

Resultat<Octets> Groupe::proposer_mise_a_jour() {
    if (!etat_->suivi.actif) return erreur("membre retiré du groupe");
    if (etat_->suivi.cle_mise_a_jour) return erreur("mise à jour déjà proposée dans cette époque");
    primitives::Paire chiffrement = primitives::generer_dh();
    LeafNode feuille = *etat_->arbre.feuille(etat_->moi());
    feuille.encryption_key = chiffrement.publique;
    feuille.leaf_node_source = SourceFeuille::de<LeafNodeSource::update>();
    auto signe = arbre_ratchet::signer_feuille(feuille, etat_->secrets.graine_signature,
                                               etat_->contexte.group_id, etat_->moi());
    if (!signe) return erreur(std::move(signe).erreur());
    etat_->suivi.cle_mise_a_jour = std::move(chiffrement.privee);
    auto envoye = envoyer_proposition(Proposal::de<ProposalType::update>(Update{feuille}));
    if (!envoye) etat_->suivi.cle_mise_a_jour.reset();
    return envoye;
}

Resultat<Octets> Groupe::envoyer_proposition(Proposal proposition) {
    auto cle = etat_->signataire();
    if (!cle) return erreur(std::move(cle).erreur());
    const std::optional<AuthenticatedContent> signe = protection::signer_contenu(
        format_handshake(*etat_),
        contenu_de(*etat_, Contenu::de<ContentType::proposal>(proposition)), etat_->contexte,
        **cle);
    // A proposal that no commit could carry is refused now rather than by the committer.
    PropositionDe seule{&proposition, etat_->moi()};
    auto effet = appliquer_propositions(*etat_, std::span(&seule, 1), PERSONNE);
    if (!effet) return erreur(std::move(effet).erreur());
    auto envoye = envoyer(*etat_, *signe);
    if (!envoye) return envoye;
    etat_->suivi.propositions.push_back(
        {etiquettes::reference_proposition(*signe), std::move(proposition), etat_->moi()});
    sauver();
    return envoye;
}

Resultat<CommitCree> Groupe::engager(std::vector<Proposal> par_valeur, bool avec_chemin) {
    return engager(std::move(par_valeur), avec_chemin, std::nullopt);
}

Resultat<CommitCree> Groupe::engager(std::vector<Proposal> par_valeur, bool avec_chemin,
                                     std::optional<std::uint64_t> maintenant) {
    Etat& etat = *etat_;
    if (!etat.suivi.actif) return erreur("membre retiré du groupe");
    if (etat.suivi.en_attente) return erreur("un commit attend déjà la réponse du service");

    std::vector<ProposalOrRef> liste;
    std::vector<PropositionDe> propositions;
    for (const PropositionGardee& g : etat.suivi.propositions) {
        // This member's own update gives way to the path its commit brings.
        if (g.expediteur == etat.moi() && g.proposition.type() == ProposalType::update) {
            avec_chemin = true;
            continue;
        }
        // Proposals that cannot go together (two removals of one member, a removal of this
        // member) are left out, first come first taken, so that the group never gets stuck.
        propositions.push_back({&g.proposition, g.expediteur});
        if (!appliquer_propositions(etat, propositions, etat.moi())) {
            propositions.pop_back();
            continue;
        }
        liste.push_back(ProposalOrRef::de<ProposalOrRefType::reference>(g.reference));
    }
    for (const Proposal& p : par_valeur) {
        liste.push_back(ProposalOrRef::de<ProposalOrRefType::proposal>(p));
        propositions.push_back({&p, etat.moi()});
    }
    auto effet = appliquer_propositions(etat, propositions, etat.moi(), maintenant);
    if (!effet) return erreur(std::move(effet).erreur());

    GroupContext contexte = contexte_suivant(etat, *effet);
    Commit commit{std::move(liste), std::nullopt};
    Secret commit_secret = Secret::zeros(NH);
    auto suivant = std::make_unique<Etat>();
    suivant->reglages = etat.reglages;
    suivant->secrets.graine_signature = etat.secrets.graine_signature;
    std::optional<treekem::CheminCree> chemin;
    if (effet->chemin_exige || avec_chemin) {
        auto cree = treekem::creer_chemin(effet->arbre, etat.moi(),
                                          *etat.arbre.feuille(etat.moi()), etat.secrets.graine_signature,
                                          contexte, effet->ajoutes);
        if (!cree) return erreur(std::move(cree).erreur());
        chemin.emplace(std::move(cree).valeur());
        if (auto r = effet->arbre.verifier_coherence(); !r) return erreur(std::move(r).erreur());
        commit.path = chemin->chemin;
        commit_secret = chemin->commit_secret;
        suivant->cles = chemin->cles;
    } else {
        if (auto r = effet->arbre.verifier_coherence(); !r) return erreur(std::move(r).erreur());
        contexte.tree_hash = effet->arbre.hachage();
        suivant->cles = etat.cles;
        suivant->cles.elaguer(effet->arbre, &etat.arbre);
    }
    auto psk = secret_psks(*stockage_, effet->psks, &etat);
    if (!psk) return erreur(std::move(psk).erreur());

    // The signature does not cover the confirmation tag, which needs the signature first.
    auto cle = etat.signataire();
    if (!cle) return erreur(std::move(cle).erreur());
    std::optional<AuthenticatedContent> signe = protection::signer_contenu(
        format_handshake(etat), contenu_de(etat, Contenu::de<ContentType::commit>(commit)),
        etat.contexte, **cle, Octets{});
    NouvelleEpoque nouvelle = avancer_epoque(etat, *signe, contexte, commit_secret, *psk);
    signe->auth.confirmation_tag = nouvelle.confirmation_tag;

    CommitCree cree;
    if (!effet->ajoutes.empty()) {
        GroupInfo info{contexte,
                       {Extension{ExtensionType::ratchet_tree, effet->arbre.encoder()}},
                       nouvelle.confirmation_tag,
                       etat.moi(),
                       {}};
        info.signature = etiquettes::signer(**cle, "GroupInfoTBS", codec::encoder_a_signer(info));
        Welcome w{SUITE, {}, bienvenue::chiffrer_group_info(info, nouvelle.secrets.joiner_secret,
                                                            *psk)};
        for (std::size_t i = 0; i < effet->ajoutes.size(); ++i) {
            GroupSecrets secrets{nouvelle.secrets.joiner_secret, std::nullopt, effet->psks};
            if (chemin)
                if (const Secret* s = chemin->secret_pour(effet->ajoutes[i]))
                    secrets.path_secret = PathSecret{*s};
            Octets clair = codec::encoder(secrets);
            auto chiffre = etiquettes::chiffrer(effet->paquets[i]->init_key, "Welcome",
                                                w.encrypted_group_info, clair);
            octets::effacer(clair.data(), clair.size());
            if (!chiffre) return erreur(std::move(chiffre).erreur());
            w.secrets.push_back({etiquettes::reference_key_package(*effet->paquets[i]),
                                 std::move(chiffre).valeur()});
        }
        cree.welcome = message(FormatMessage::de<WireFormat::welcome>(std::move(w)));
    }

    suivant->contexte = contexte;
    suivant->arbre = std::move(effet->arbre);
    suivant->installer(nouvelle.secrets);
    suivant->secrets.confirmation_tag = nouvelle.confirmation_tag;
    suivant->secrets.interim_transcript_hash = nouvelle.interim;

    auto envoye = envoyer(etat, *signe);
    if (!envoye) return erreur(std::move(envoye).erreur());
    cree.commit = std::move(envoye).valeur();

    // The current epoch joins the past ones when the commit is merged, as it is then.
    suivant->suivi.passees = etat.suivi.passees;
    etat.suivi.en_attente = suivant->encoder(false);
    sauver();
    return cree;
}

// The key packages are checked once, with the group they join, by the commit.
Resultat<CommitCree> Groupe::ajouter(std::span<const KeyPackage> paquets,
                                     std::optional<std::uint64_t> maintenant) {
    std::vector<Proposal> ajouts;
    for (const KeyPackage& kp : paquets) ajouts.push_back(Proposal::de<ProposalType::add>(Add{kp}));
    return engager(std::move(ajouts), false, maintenant);
}

Resultat<CommitCree> Groupe::retirer(std::span<const std::uint32_t> feuilles) {
    std::vector<Proposal> retraits;
    for (std::uint32_t f : feuilles) retraits.push_back(Proposal::de<ProposalType::remove>(Remove{f}));
    return engager(std::move(retraits));
}

Resultat<void> Groupe::fusionner_commit_en_attente() {
    if (!etat_->suivi.en_attente) return erreur("aucun commit en attente");
    auto suivant = Etat::decoder(*etat_->suivi.en_attente);
    if (!suivant) return erreur(std::move(suivant).erreur());
    Etat& nouvel = suivant.valeur();
    nouvel.suivi.passees = std::move(etat_->suivi.passees);
    etat_->archiver(nouvel.suivi.passees);
    *etat_ = std::move(nouvel);
    sauver();
    return {};
}

void Groupe::effacer_commit_en_attente() {
    if (!etat_->suivi.en_attente) return;
    etat_->suivi.en_attente.reset();
    sauver();
}

// ---- Receiving --------------------------------------------------------------------------------

Resultat<MessageTraite> Groupe::traiter(Vue octets_message, std::optional<std::uint64_t> maintenant) {
    Etat& etat = *etat_;
    if (!etat.suivi.actif) return erreur("membre retiré du groupe");
    auto lu = lire_message(octets_message);
    if (!lu) return erreur(std::move(lu).erreur());

    // Nothing reaches the state unless the whole message goes through: what opening it changes
    // in the message secrets is undone on failure, and the rest changes once all is checked.
    Transaction transaction(*etat.secrets_messages);
    bool epoque_passee = false;
    std::optional<AuthenticatedContent> contenu;
    std::optional<Membre> auteur;  // set for a late message, from its epoch's members
    if (const PublicMessage* m = lu->wire_format.si<WireFormat::public_message>()) {
        if (etat.reglages.handshake_chiffre) return erreur("message de groupe en clair refusé");
        if (m->content.sender.type() != SenderType::member)
            return erreur("expéditeur qui n'est pas membre du groupe");
        auto ouvert = protection::deproteger_public(*m, etat.contexte, etat.secrets.membership_key,
                                                    etat.cles_courantes());
        if (!ouvert) return erreur(std::move(ouvert).erreur());
        contenu = std::move(ouvert).valeur();
    } else if (const PrivateMessage* p = lu->wire_format.si<WireFormat::private_message>()) {
        if (!std::ranges::equal(p->group_id, etat.contexte.group_id))
            return erreur("message d'un autre groupe");
        if (p->epoch == etat.contexte.epoch) {
            protection::Epoque epoque{etat.contexte, etat.secrets.sender_data_secret,
                                      etat.secrets.membership_key, *etat.secrets_messages};
            auto ouvert = protection::deproteger_prive(*p, epoque, etat.cles_courantes());
            if (!ouvert) return erreur(std::move(ouvert).erreur());
            contenu = std::move(ouvert).valeur();
        } else {
            // A late application message of a kept past epoch.
            auto passee = std::ranges::find_if(etat.suivi.passees, [&](const EpoquePassee& e) {
                return e.contexte.epoch == p->epoch;
            });
            if (passee == etat.suivi.passees.end() || p->content_type != ContentType::application)
                return erreur("message d'une autre époque");
            auto secrets = arbre_secrets::ArbreSecrets::restaurer(passee->arbre_secrets,
                                                                  etat.reglages.ratchet);
            if (!secrets) return erreur(std::move(secrets).erreur());
            protection::Epoque epoque{passee->contexte, passee->sender_data_secret, {}, *secrets};
            auto cles = [&](const Sender& s) -> Resultat<Octets> {
                const std::uint32_t* i = s.si<SenderType::member>();
                for (const CleMembre& c : passee->cles_signature)
                    if (i != nullptr && c.feuille == *i) {
                        auteur = membre_de_cle(c);
                        return auteur->cle_signature;
                    }
                return erreur("expéditeur inconnu du groupe");
            };
            auto ouvert = protection::deproteger_prive(*p, epoque, cles);
            if (!ouvert) return erreur(std::move(ouvert).erreur());
            contenu = std::move(ouvert).valeur();
            passee->arbre_secrets = secrets->sauver();
            epoque_passee = true;
        }
    } else {
        return erreur("message qui n'est ni public ni chiffré");
    }

    const FramedContent& c = contenu->content;
    std::uint32_t expediteur = *c.sender.si<SenderType::member>();
    MessageTraite traite{type_de(c),
                         expediteur,
                         auteur ? std::move(*auteur) : membre_de(etat.arbre, expediteur),
                         c.epoch,
                         c.authenticated_data,
                         {},
                         {},
                         {},
                         false};

    if (const Octets* texte = c.content_type.si<ContentType::application>()) {
        traite.application = *texte;
        // A message of this epoch changed its secret tree only; a late one, a past epoch's.
        if (epoque_passee) {
            transaction.terminer();
            sauver();
        } else {
            sauver_parties(transaction.terminer());
        }
        return traite;
    }
    if (const Proposal* proposition = c.content_type.si<ContentType::proposal>()) {
        PropositionDe seule{proposition, expediteur};
        auto effet = appliquer_propositions(etat, std::span(&seule, 1), PERSONNE, maintenant);
        if (!effet) return erreur(std::move(effet).erreur());
        etat.suivi.propositions.push_back(
            {etiquettes::reference_proposition(*contenu), *proposition, expediteur});
        transaction.terminer();
        sauver();
        return traite;
    }
    {
        const Commit& commit = *c.content_type.si<ContentType::commit>();
        if (expediteur == etat.moi()) return erreur("commit de ce membre reçu en retour");
        std::vector<PropositionDe> propositions;
        for (const ProposalOrRef& p : commit.proposals) {
            if (const Proposal* valeur = p.si<ProposalOrRefType::proposal>()) {
                propositions.push_back({valeur, expediteur});
                continue;
            }
            const Octets& reference = *p.si<ProposalOrRefType::reference>();
            auto gardee = std::ranges::find_if(etat.suivi.propositions, [&](const PropositionGardee& g) {
                return g.reference == reference;
            });
            if (gardee == etat.suivi.propositions.end()) return erreur("proposition inconnue");
            propositions.push_back({&gardee->proposition, gardee->expediteur});
        }
        auto effet = appliquer_propositions(etat, propositions, expediteur, maintenant);
        if (!effet) return erreur(std::move(effet).erreur());
        if (effet->chemin_exige && !commit.path) return erreur("commit sans chemin");
        traite.retires = effet->retires;
        for (std::uint32_t i : effet->ajoutes) traite.ajoutes.push_back(membre_de(effet->arbre, i));
        traite.moi_retire = std::ranges::any_of(
            effet->retires, [&](const Membre& m) { return m.feuille == etat.moi(); });

        GroupContext contexte = contexte_suivant(etat, *effet);
        if (traite.moi_retire) {
            // Removed: the new epoch's secrets are not ours to learn, but the commit is checked
            // as far as it can be without them, as any member checks it, before it is believed:
            // otherwise anybody could expel anybody. Then the group stops here and its secrets go.
            if (commit.path) {
                auto chemin = treekem::fusionner_chemin(effet->arbre, expediteur, *commit.path,
                                                        contexte, effet->ajoutes);
                if (!chemin) return erreur(std::move(chemin).erreur());
            } else if (auto r = effet->arbre.verifier_coherence(); !r) {
                return erreur(std::move(r).erreur());
            }
            transaction.terminer();
            etat.oublier_secrets();
            sauver();
            return traite;
        }

        Secret commit_secret = Secret::zeros(NH);
        treekem::ClesPrivees cles = etat.cles;
        cles.elaguer(effet->arbre, &etat.arbre);
        // A commit that takes this member's update gives its leaf the key proposed with it.
        const Octets& cle_feuille = effet->arbre.feuille(etat.moi())->encryption_key;
        if (etat.suivi.cle_mise_a_jour &&
            primitives::publique_dh(*etat.suivi.cle_mise_a_jour).valeur_ou({}) == cle_feuille)
            cles.poser(arbre::noeud_de_feuille(etat.moi()), *etat.suivi.cle_mise_a_jour);
        if (commit.path) {
            auto recu = treekem::appliquer_chemin(effet->arbre, expediteur, *commit.path, cles,
                                                  contexte, effet->ajoutes);
            if (!recu) return erreur(std::move(recu).erreur());
            commit_secret = recu->commit_secret;
        } else {
            if (auto r = effet->arbre.verifier_coherence(); !r) return erreur(std::move(r).erreur());
            contexte.tree_hash = effet->arbre.hachage();
        }
        auto psk = secret_psks(*stockage_, effet->psks, &etat);
        if (!psk) return erreur(std::move(psk).erreur());
        if (!contenu->auth.confirmation_tag) return erreur("commit sans étiquette de confirmation");
        NouvelleEpoque nouvelle = avancer_epoque(etat, *contenu, contexte, commit_secret, *psk);
        if (!octets::egaux(nouvelle.confirmation_tag, *contenu->auth.confirmation_tag))
            return erreur("étiquette de confirmation invalide");

        // Accepted: the epoch moves on, its secret tree archived as this message left it.
        transaction.terminer();
        etat.archiver(etat.suivi.passees);
        etat.suivi.propositions.clear();
        etat.suivi.cle_mise_a_jour.reset();
        etat.contexte = contexte;
        etat.arbre = std::move(effet->arbre);
        etat.cles = std::move(cles);
        etat.installer(nouvelle.secrets);
        etat.secrets.confirmation_tag = nouvelle.confirmation_tag;
        etat.secrets.interim_transcript_hash = nouvelle.interim;
        etat.suivi.en_attente.reset();
    }
    sauver();
    return traite;
}

// ---- Free functions ---------------------------------------------------------------------------

void enregistrer_psk_externe(stockage::Stockage& stockage, Vue psk_id, Vue valeur) {
    stockage.ecrire(cle_psk(psk_id), valeur);
}

Octets message_key_package(const KeyPackage& key_package) {
    return message(FormatMessage::de<WireFormat::key_package>(key_package));
}

Resultat<KeyPackage> lire_key_package(Vue octets_message) {
    auto lu = lire_message(octets_message);
    if (!lu) return erreur(std::move(lu).erreur());
    KeyPackage* kp = lu->wire_format.si<WireFormat::key_package>();
    if (kp == nullptr) return erreur("key package attendu");
    return std::move(*kp);
}

}  // namespace quorlin::mls::groupe
