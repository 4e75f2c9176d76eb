#pragma once
// A QRPv1 file written piece by piece (coffre/fichier_local.hpp holds the format and the one-shot
// functions).

#include "coffre/fichier_local.hpp"

#include <filesystem>
#include <memory>

namespace quorlin::coffre::fichier_local {

// A QRPv1 file written piece by piece, for a plaintext too large to hold whole: the very blob
// chiffrer_local gives for the whole plaintext, written through the temporary file of
// ecrire_fichier_atomique and put in place as it does by terminer(). Dropped before that, it
// removes its temporary file and the target keeps its content. Errors are the system's texts.
class EcritureChiffree {
public:
    // A key of another size than 32 bytes is a programming fault (std::invalid_argument).
    static commun::Resultat<EcritureChiffree> ouvrir(const std::filesystem::path& cible,
                                                     commun::crypto::VueOctets cle);
    EcritureChiffree(EcritureChiffree&&) noexcept;
    EcritureChiffree& operator=(EcritureChiffree&&) noexcept;
    ~EcritureChiffree();

    commun::Resultat<void> ajouter(commun::crypto::VueOctets clair);
    commun::Resultat<void> terminer();

private:
    struct Etat;
    explicit EcritureChiffree(std::unique_ptr<Etat> etat);
    std::unique_ptr<Etat> etat_;
};

}  // namespace quorlin::coffre::fichier_local
