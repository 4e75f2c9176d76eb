// libFuzzer target: a member's own client turned against its group. Three members (Alice, Bob,
// Carole) share a group whose handshake messages travel in clear; Carole changes an honest
// commit or Welcome of hers as the input says, signs the result with her real keys and sends it.
//
// The input is a selector byte, then edits (two bytes of offset, one byte XORed in there) applied
// to the encoding of the honest structure:
//   0  Carole's commit that removes Bob: Bob receives it. Removed, he cannot open its path nor
//      check its confirmation, but he checks the rest; he may only turn inactive on a commit
//      that still removes him.
//   1  Carole's commit with a path and no proposal: Alice and Bob must both refuse it, or both
//      accept it and reach the same epoch.
//   2  The group info of Carole's Welcome to Dave, signed again, with its confirmation recomputed
//      and sealed again to Dave's key package: Dave refuses it or joins, without fault.
// Every fault (ASan, UBSan, an exception out of the library) or broken rule stops the run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../../tests/mls/malveillant.hpp"
#include "mls/bienvenue.hpp"
#include "mls/calendrier.hpp"
#include "mls/etiquettes.hpp"
#include "mls/groupe.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/primitives.hpp"
#include "mls/transcription.hpp"

namespace {

using namespace quorlin::mls;
using namespace structures;
using groupe::Groupe;

constexpr std::uint64_t MAINTENANT = 1'800'000'000;
const Octets GROUPE{'f', 'u', 'z', 'z'};

struct Membre {
    paquet_cles::Identite moi;
    stockage::Stockage stockage;
    std::vector<stockage::Entree> depart;  // the storage before every input

    explicit Membre(std::string_view nom)
        : moi(paquet_cles::identite(octets::vue(nom), primitives::generer_signature().privee)
                  .valeur()) {}
    Groupe groupe() { return Groupe::charger(stockage, GROUPE).valeur(); }
    void remettre() { stockage.reconstruire(depart); }
};

struct Monde {
    groupe::Reglages en_clair{.handshake_chiffre = false};
    Membre a{"alice/1"}, b{"bob/1"}, c{"carole/1"}, d{"dave/1"};
    PublicMessage retrait, chemin;  // Carole's honest commits, neither merged
    Welcome welcome;                // Carole's Welcome to Dave
    KeyPackage paquet_d;

    Monde() {
        Groupe ga = Groupe::creer(a.stockage, GROUPE, a.moi, en_clair).valeur();
        std::vector<KeyPackage> paquets{
            paquet_cles::creer(b.stockage, b.moi, MAINTENANT).valeur(),
            paquet_cles::creer(c.stockage, c.moi, MAINTENANT).valeur()};
        auto ajout = ga.ajouter(paquets).valeur();
        (void)ga.fusionner_commit_en_attente();
        Groupe::rejoindre(b.stockage, *ajout.welcome, std::nullopt, en_clair).valeur();
        Groupe gc = Groupe::rejoindre(c.stockage, *ajout.welcome, std::nullopt, en_clair).valeur();
        auto avec_chemin = ga.engager({}, true).valeur();
        (void)ga.fusionner_commit_en_attente();
        (void)b.groupe().traiter(avec_chemin.commit);
        (void)gc.traiter(avec_chemin.commit);

        const std::uint32_t feuille_b = b.groupe().ma_feuille();
        retrait = public_de(gc.retirer(std::span(&feuille_b, 1)).valeur().commit);
        gc.effacer_commit_en_attente();
        chemin = public_de(gc.engager({}, true).valeur().commit);
        gc.effacer_commit_en_attente();
        paquet_d = paquet_cles::creer(d.stockage, d.moi, MAINTENANT).valeur();
        auto vers_d = gc.ajouter(std::span(&paquet_d, 1)).valeur();
        gc.effacer_commit_en_attente();
        welcome = *codec::decoder<MLSMessage>(*vers_d.welcome)
                       .valeur()
                       .wire_format.si<WireFormat::welcome>();
        for (Membre* m : {&a, &b, &c, &d}) m->depart = m->stockage.capturer();
    }

    static PublicMessage public_de(const Octets& message) {
        return *codec::decoder<MLSMessage>(message).valeur().wire_format.si<WireFormat::public_message>();
    }
};

Monde& monde() {
    static Monde m;
    return m;
}

// The structure's encoding with the input's edits.
Octets modifier(Octets octets, std::span<const std::uint8_t> editions) {
    if (octets.empty()) return octets;
    for (std::size_t i = 0; i + 3 <= editions.size(); i += 3) {
        std::size_t position = (std::size_t{editions[i]} << 8 | editions[i + 1]) % octets.size();
        octets[position] ^= editions[i + 2];
    }
    return octets;
}

void exiger(bool condition) {
    if (!condition) __builtin_trap();
}

// Carole sends a changed commit; returns whether Alice and Bob took it, and their epochs'
// authenticators.
struct Issue {
    bool a = false, b = false, b_retire = false;
    Octets auth_a, auth_b;
    std::optional<Commit> commit;
};
Issue envoyer_commit(Monde& m, const PublicMessage& honnete, std::span<const std::uint8_t> editions) {
    Issue issue;
    auto commit = codec::decoder<Commit>(
        modifier(codec::encoder(*honnete.content.content_type.si<ContentType::commit>()), editions));
    if (!commit) return issue;
    issue.commit = *commit;
    m.c.remettre();
    const essais::EtatLu etat = essais::lire_etat(m.c.stockage, GROUPE);
    const Octets message = essais::publier(etat, m.c.moi.graine_signature,
                                           Contenu::de<ContentType::commit>(*commit),
                                           honnete.auth.confirmation_tag);
    for (Membre* membre : {&m.a, &m.b}) {
        membre->remettre();
        Groupe g = membre->groupe();
        auto traite = g.traiter(message);
        (membre == &m.a ? issue.a : issue.b) = traite.ok();
        if (membre == &m.b && traite) issue.b_retire = traite->moi_retire;
        if (traite && g.actif())
            (membre == &m.a ? issue.auth_a : issue.auth_b) = g.epoch_authenticator().exposer();
    }
    return issue;
}

void envoyer_welcome(Monde& m, std::span<const std::uint8_t> editions) {
    m.d.remettre();
    auto paquet = paquet_cles::trouver(m.d.stockage, etiquettes::reference_key_package(m.paquet_d));
    auto secrets = bienvenue::dechiffrer_secrets(m.welcome, m.paquet_d, paquet->init_privee);
    const Secret psk = Secret::zeros(primitives::NH);
    auto info_honnete = bienvenue::dechiffrer_group_info(m.welcome, secrets->joiner_secret, psk);
    auto info = codec::decoder<GroupInfo>(modifier(codec::encoder(*info_honnete), editions));
    if (!info) return;
    auto epoque = calendrier::deriver_depuis_joiner(secrets->joiner_secret, psk, info->group_context);
    info->confirmation_tag = transcription::confirmation_tag(
        epoque.confirmation_key, info->group_context.confirmed_transcript_hash);
    info->signature = etiquettes::signer(m.c.moi.graine_signature, "GroupInfoTBS",
                                         codec::encoder_a_signer(*info))
                          .valeur();
    Welcome w{m.welcome.cipher_suite, {},
              bienvenue::chiffrer_group_info(*info, secrets->joiner_secret, psk)};
    auto scelle = etiquettes::chiffrer(m.paquet_d.init_key, "Welcome", w.encrypted_group_info,
                                       codec::encoder(*secrets))
                      .valeur();
    w.secrets.push_back({etiquettes::reference_key_package(m.paquet_d), std::move(scelle)});
    auto rejoint = Groupe::rejoindre(
        m.d.stockage,
        codec::encoder(MLSMessage{ProtocolVersion::mls10, FormatMessage::de<WireFormat::welcome>(w)}));
    if (rejoint) exiger(rejoint->membres().size() >= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    if (taille == 0) return 0;
    Monde& m = monde();
    std::span<const std::uint8_t> editions(donnees + 1, taille - 1);
    switch (donnees[0] % 3) {
        case 0: {
            Issue issue = envoyer_commit(m, m.retrait, editions);
            if (!issue.b_retire) break;
            const std::uint32_t feuille_b = 1;
            bool retire = false;
            for (const ProposalOrRef& p : issue.commit->proposals)
                if (const Proposal* valeur = p.si<ProposalOrRefType::proposal>())
                    if (const Remove* r = valeur->si<ProposalType::remove>())
                        retire = retire || r->removed == feuille_b;
            exiger(retire);
            break;
        }
        case 1: {
            Issue issue = envoyer_commit(m, m.chemin, editions);
            exiger(issue.a == issue.b);
            if (issue.a) exiger(issue.auth_a == issue.auth_b);
            break;
        }
        default: envoyer_welcome(m, editions);
    }
    return 0;
}
