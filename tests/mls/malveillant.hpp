#pragma once
// A member who turns against its group, as a modified client would: it reads its own stored
// state (in the order the library writes it: settings, group context, tree, private keys, then
// the epoch's secrets), changes what it likes and signs it with its own key.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "mls/arbre_ratchet.hpp"
#include "mls/codec.hpp"
#include "mls/etiquettes.hpp"
#include "mls/protection.hpp"
#include "mls/stockage.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::essais {

// The storage key of a group's state.
inline Octets cle_etat_groupe(Vue group_id) {
    return octets::concatener({octets::vue("groupe/"), group_id});
}

struct EtatLu {
    Octets octets;
    structures::GroupContext contexte;
    arbre_ratchet::ArbreRatchet arbre;
    std::uint32_t moi = 0;
    Secret membership_key;
    // Where the tree and this member's leaf index lie in the state.
    std::size_t debut_arbre = 0;
    std::size_t fin_arbre = 0;
    std::size_t position_moi = 0;
};

inline EtatLu lire_etat(const stockage::Stockage& stockage, Vue group_id) {
    EtatLu e;
    e.octets = stockage.lire(cle_etat_groupe(group_id)).value();
    codec::Lecteur l(e.octets);
    l.prendre(21);  // the settings: one byte, five 32-bit numbers
    codec::Codec<structures::GroupContext>::lire(l, e.contexte);
    e.debut_arbre = e.octets.size() - l.reste();
    Octets arbre;
    codec::Codec<Octets>::lire(l, arbre);
    e.fin_arbre = e.octets.size() - l.reste();
    // The private keys: this member's leaf index, then the keys.
    const std::uint64_t taille_cles = l.longueur();
    e.position_moi = e.octets.size() - l.reste();
    Vue cles = l.prendre(taille_cles);
    // The signature seed, then the init, sender data and exporter secrets.
    Secret ignore;
    for (int i = 0; i < 4; ++i) codec::Codec<Secret>::lire(l, ignore);
    codec::Codec<Secret>::lire(l, e.membership_key);
    if (l.echec()) throw std::runtime_error("état illisible : " + l.raison());
    e.arbre = arbre_ratchet::ArbreRatchet::decoder(arbre).valeur();
    e.moi = codec::decoder<std::uint32_t>(cles.first(4)).valeur();
    return e;
}

// Writes the state back with another tree.
inline void ecrire_arbre(stockage::Stockage& stockage, const EtatLu& e,
                         const arbre_ratchet::ArbreRatchet& arbre) {
    Octets etat(e.octets.begin(), e.octets.begin() + static_cast<std::ptrdiff_t>(e.debut_arbre));
    Octets champ = codec::encoder(arbre.encoder());
    etat.insert(etat.end(), champ.begin(), champ.end());
    etat.insert(etat.end(), e.octets.begin() + static_cast<std::ptrdiff_t>(e.fin_arbre),
                e.octets.end());
    stockage.ecrire(cle_etat_groupe(e.contexte.group_id), etat);
}

// A handshake message of this member, sent in clear (groups whose settings take them).
inline Octets publier(const EtatLu& e, Vue graine, structures::Contenu corps,
                      std::optional<Octets> confirmation = std::nullopt) {
    using namespace structures;
    FramedContent c{e.contexte.group_id, e.contexte.epoch, Sender::de<SenderType::member>(e.moi),
                    {}, std::move(corps)};
    auto signe = protection::signer_contenu(WireFormat::public_message, std::move(c), e.contexte,
                                            graine, std::move(confirmation))
                     .valeur();
    auto public_ = protection::proteger_public(signe, e.contexte, e.membership_key).valeur();
    return codec::encoder(MLSMessage{ProtocolVersion::mls10,
                                     FormatMessage::de<WireFormat::public_message>(public_)});
}

// A leaf changed by `changer`, signed again for its place.
template <class F>
structures::LeafNode resigner(structures::LeafNode feuille, Vue graine, Vue group_id,
                              std::uint32_t indice, F changer) {
    changer(feuille);
    if (!arbre_ratchet::signer_feuille(feuille, graine, group_id, indice))
        throw std::runtime_error("signature de feuille");
    return feuille;
}

// A key package signed again by its owner after a change.
inline structures::KeyPackage resigner_paquet(structures::KeyPackage kp, Vue graine) {
    kp.signature =
        etiquettes::signer(graine, "KeyPackageTBS", codec::encoder_a_signer(kp)).valeur();
    return kp;
}

}  // namespace quorlin::mls::essais
