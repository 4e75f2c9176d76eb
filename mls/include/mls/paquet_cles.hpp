#pragma once
// Key packages: what a device publishes so that others can add it to a group while it is away.
// Each one carries a fresh init key and leaf encryption key whose private halves stay in the
// storage until the Welcome that uses them arrives.

#include <cstdint>
#include <optional>

#include "mls/arbre_ratchet.hpp"
#include "mls/octets.hpp"
#include "mls/stockage.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::paquet_cles {

// Who a member is: the identity of its basic credential and its Ed25519 signature key.
struct Identite {
    Octets identite;
    Secret graine_signature;
    Octets cle_signature;
};
// The identity with the key pair a 32-byte seed determines.
Resultat<Identite> identite(Vue identite, Vue graine_signature);

// How long a key package is offered: from an hour before its creation (clocks differ) to 84
// days after it.
inline constexpr std::uint64_t AVANCE_VALIDITE = 3'600;
inline constexpr std::uint64_t DUREE_VALIDITE = 7'257'600;

// The capabilities of this member's leaves: MLS 1.0, suite 0x0001, the last_resort extension,
// basic credentials.
structures::Capabilities capacites();
// A new key package, its private keys written to the storage under its reference. The
// last-resort package carries the last_resort extension and is kept after it is used.
// `maintenant` is the Unix time in seconds.
Resultat<structures::KeyPackage> creer(stockage::Stockage& stockage, const Identite& moi,
                                       std::uint64_t maintenant, bool dernier_recours = false);

// What a key package holds for the member who made it.
struct PaquetPrive {
    structures::KeyPackage key_package;
    Secret init_privee;
    Secret encryption_privee;
    Secret graine_signature;
};
// Keeps a key package made elsewhere with its private keys, as `creer` keeps its own.
void garder(stockage::Stockage& stockage, const PaquetPrive& paquet);
std::optional<PaquetPrive> trouver(const stockage::Stockage& stockage, Vue reference);
// Forgets a used key package, unless it is a last-resort one.
void consommer(stockage::Stockage& stockage, const PaquetPrive& paquet);
bool dernier_recours(const structures::KeyPackage& key_package);

// Checks a received key package: version and suite, distinct keys, its signature, and its leaf
// as a new member's leaf in the group and tree of `cadre` (alone when they are not given).
Resultat<void> valider(const structures::KeyPackage& key_package,
                       const arbre_ratchet::CadreFeuille& cadre = {});

}  // namespace quorlin::mls::paquet_cles
