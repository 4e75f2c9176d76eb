#pragma once
// A QRPv1 file written piece by piece (coffre/fichier_local.hpp holds the format and the one-shot
// functions).

#include "coffre/fichier_local.hpp"

#include <filesystem>
#include <functional>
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

// A stored QRPv1 file read back piece by piece, for a plaintext too large to hold whole: one
// pass over the whole file checks its tag, then any slice of the plaintext can be read again.
// The file stays open from `ouvrir` on, so a file replaced meanwhile is not mixed in.
class LectureChiffree {
public:
    // The system's text when the file cannot be opened; TEXTE_ILLISIBLE when it is not a
    // QRPv1 file. A key of another size than 32 bytes is a programming fault.
    static commun::Resultat<LectureChiffree> ouvrir(const std::filesystem::path& chemin,
                                                    commun::crypto::VueOctets cle);
    LectureChiffree(LectureChiffree&&) noexcept;
    LectureChiffree& operator=(LectureChiffree&&) noexcept;
    ~LectureChiffree();

    std::uint64_t taille_claire() const;
    // Reads the whole file once, handing each piece of plaintext to `piece` as it comes (not yet
    // authenticated: keep nothing of it unless this answers success); TEXTE_ALTERE when the tag
    // does not verify, the system's text when reading fails.
    commun::Resultat<void> verifier(const std::function<void(commun::crypto::VueOctets)>& piece);
    // The plaintext at `position`, `sortie.size()` bytes, after `verifier` succeeded.
    commun::Resultat<void> lire(std::uint64_t position, std::span<std::uint8_t> sortie);

private:
    struct Etat;
    explicit LectureChiffree(std::unique_ptr<Etat> etat);
    std::unique_ptr<Etat> etat_;
};

}  // namespace quorlin::coffre::fichier_local
