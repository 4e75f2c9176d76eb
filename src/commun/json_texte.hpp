#pragma once
// Records written straight to JSON text, without building their value first.

#include "commun/json.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quorlin::commun::json {

// ----- Text written straight from records ------------------------------------------------------
//
// `ecrire_dans` appends the very text `ecrire(valeur(objet))` gives, without building the value
// first: records, enumerations, optionals, vectors and scalars write themselves. A conversion of
// its own may do the same by declaring
//   static void ecrire_texte(std::string& sortie, const T& objet);
// one without it is written through its value.

// Appends `texte` as a JSON string, escaped as `ecrire` escapes it (an invalid UTF-8 byte
// included).
void ecrire_chaine(std::string& sortie, std::string_view texte);

// A place that `ecrire_dans` counts the bytes of its text into instead of writing them: the size
// of a record's text without the text.
struct Compteur {
    std::size_t taille = 0;
    Compteur& operator+=(char) {
        ++taille;
        return *this;
    }
    Compteur& operator+=(std::string_view texte) {
        taille += texte.size();
        return *this;
    }
};
void ecrire_chaine(Compteur& sortie, std::string_view texte);

namespace detail {
void ecrire_reel(std::string& sortie, double d);
void ecrire_entier(std::string& sortie, std::int64_t n);
void ecrire_entier(std::string& sortie, std::uint64_t n);
inline void ecrire_reel(Compteur& sortie, double d) {
    std::string texte;
    ecrire_reel(texte, d);
    sortie += texte;
}
template <class N>
void ecrire_entier(Compteur& sortie, N n) {
    char tampon[24];
    sortie.taille += static_cast<std::size_t>(std::to_chars(tampon, tampon + sizeof tampon, n).ptr - tampon);
}
}  // namespace detail

// Into a `std::string`, or a `Compteur`, which takes a conversion's own `ecrire_texte` for the
// text of its value, the same by the contract above.
template <class Sortie, Convertible T>
void ecrire_dans(Sortie& sortie, const T& objet) {
    if constexpr (requires { Convertisseur<T>::ecrire_texte(sortie, objet); }) {
        Convertisseur<T>::ecrire_texte(sortie, objet);
    } else if constexpr (std::same_as<T, bool>) {
        sortie += objet ? "true" : "false";
    } else if constexpr (std::same_as<T, std::string>) {
        ecrire_chaine(sortie, objet);
    } else if constexpr (Entier<T>) {
        if constexpr (std::is_signed_v<T>)
            detail::ecrire_entier(sortie, static_cast<std::int64_t>(objet));
        else
            detail::ecrire_entier(sortie, static_cast<std::uint64_t>(objet));
    } else if constexpr (std::same_as<T, double>) {
        detail::ecrire_reel(sortie, objet);
    } else if constexpr (detail::est_optionnel<T>) {
        if (objet)
            ecrire_dans(sortie, *objet);
        else
            sortie += "null";
    } else if constexpr (detail::est_vecteur<T>) {
        sortie += '[';
        for (std::size_t i = 0; i < objet.size(); ++i) {
            if (i > 0) sortie += ',';
            ecrire_dans(sortie, objet[i]);
        }
        sortie += ']';
    } else if constexpr (Enumeration<T>) {
        ecrire_chaine(sortie, nom_variante(objet));
    } else if constexpr (Record<T>) {
        sortie += '{';
        bool premier = true;
        std::apply(
            [&](const auto&... c) {
                (
                    [&] {
                        const auto& membre = objet.*c.membre;
                        if (c.omis_si_vide_ && detail::est_vide(membre)) return;
                        if (!premier) sortie += ',';
                        premier = false;
                        ecrire_chaine(sortie, c.cle);
                        sortie += ':';
                        ecrire_dans(sortie, membre);
                    }(),
                    ...);
            },
            detail::champs_de<T>());
        sortie += '}';
    } else {
        sortie += ecrire(Convertisseur<T>::ecrire(objet));
    }
}

// The size of the text `ecrire_dans` appends, worked out without writing it.
template <Convertible T>
std::size_t taille_texte(const T& objet) {
    Compteur compteur;
    ecrire_dans(compteur, objet);
    return compteur.taille;
}

}  // namespace quorlin::commun::json
