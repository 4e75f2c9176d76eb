#pragma once
// The one reader of the files the program reads: bounded, and never held by what stands in a
// file's place (a pipe there would block its reader for ever, a device or a huge file would take
// all the memory).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorlin::commun::fichier {

// What is in a file's place when it is read.
enum class EtatLecture : std::uint8_t {
    Lu,         // a regular file, read whole
    Absent,     // nothing by that name
    NonLisible, // not a regular file (a folder, a pipe...), or the read failed
    TropGrand,  // a regular file longer than the limit; nothing was read
};
struct FichierLu {
    EtatLecture etat = EtatLecture::Absent;
    std::string octets;  // the content when read
};

// A regular file opened for reading without blocking, with its size: `fd` is open (the caller
// closes it) only when `etat` is Lu. A pipe or a device in its place is never read from.
struct FichierOuvert {
    EtatLecture etat = EtatLecture::Absent;
    int fd = -1;
    std::uint64_t taille = 0;
};
FichierOuvert ouvrir_fichier_regulier(const std::filesystem::path& chemin);

// Reads a file of at most `taille_max` bytes. It is opened without blocking and read only when it
// is a regular file, so that a pipe or a device in its place never holds the caller.
FichierLu lire_fichier_stocke(const std::filesystem::path& chemin, std::size_t taille_max);

}  // namespace quorlin::commun::fichier
