/*
 * Carries either a value or an error in one return value. A failing function returns
 * `erreur(...)`, whose `Erreur` wrapper converts to the caller's `Resultat` whatever its `T`,
 * while a plain value converts directly. Callers test `ok()` before they read `valeur()` or
 * `erreur()`, since reading the wrong side trips an assert. The `void` specialization keeps only
 * the error and a flag.
 */
#pragma once
// Expected failures travel as values: a result, or a finished French sentence (or a typed error)
// that callers pass on unchanged. Exceptions are kept for programming faults.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorlin::commun {

template <class E>
struct Erreur {
    E valeur;
};

// `return erreur("Cet appel est déjà terminé.");` converts to any Resultat<T>.
inline Erreur<std::string> erreur(std::string texte) { return {std::move(texte)}; }
inline Erreur<std::string> erreur(const char* texte) { return {std::string(texte)}; }
// Typed errors only: an argument that converts implicitly to std::string is left to the overloads
// above.
template <class E>
    requires(!std::is_convertible_v<E, std::string>)
Erreur<std::decay_t<E>> erreur(E&& valeur) {
    return {std::forward<E>(valeur)};
}

template <class T, class E = std::string>
class [[nodiscard]] Resultat {
public:
    using Valeur = T;
    using TypeErreur = E;

    Resultat(const T& valeur) : contenu_(std::in_place_index<0>, valeur) {}
    Resultat(T&& valeur) : contenu_(std::in_place_index<0>, std::move(valeur)) {}
    // Lets `return "abc";` build a Resultat<std::string>. The exclusions leave T itself, copies of
    // the result and text errors to the other constructors.
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Resultat> &&
                 !std::is_same_v<std::decay_t<U>, Erreur<std::string>>)
    Resultat(U&& valeur) : contenu_(std::in_place_index<0>, T(std::forward<U>(valeur))) {}
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Resultat(Erreur<F> e) : contenu_(std::in_place_index<1>, E(std::move(e.valeur))) {}

    bool ok() const noexcept { return contenu_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& valeur() & { assert(ok()); return std::get<0>(contenu_); }
    const T& valeur() const& { assert(ok()); return std::get<0>(contenu_); }
    // The reference points into the expiring result, so move the value out before the full
    // expression ends.
    T&& valeur() && { assert(ok()); return std::get<0>(std::move(contenu_)); }
    T* operator->() { return &valeur(); }
    const T* operator->() const { return &valeur(); }
    T& operator*() & { return valeur(); }
    const T& operator*() const& { return valeur(); }

    const E& erreur() const& { assert(!ok()); return std::get<1>(contenu_); }
    E&& erreur() && { assert(!ok()); return std::get<1>(std::move(contenu_)); }

    // The value, or `autre` when this holds an error.
    T valeur_ou(T autre) const& { return ok() ? valeur() : std::move(autre); }

private:
    // Accessed by index, 0 for the value and 1 for the error, because T and E may be the same
    // type, as in Resultat<std::string>.
    std::variant<T, E> contenu_;
};

template <class E>
class [[nodiscard]] Resultat<void, E> {
public:
    using Valeur = void;
    using TypeErreur = E;

    Resultat() = default;
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Resultat(Erreur<F> e) : erreur_(E(std::move(e.valeur))), echec_(true) {}

    bool ok() const noexcept { return !echec_; }
    explicit operator bool() const noexcept { return ok(); }
    const E& erreur() const& { assert(echec_); return erreur_; }
    E&& erreur() && { assert(echec_); return std::move(erreur_); }

private:
    // Exists on success too, so E must be default-constructible; `echec_` alone decides the
    // outcome.
    E erreur_{};
    bool echec_ = false;
};

}  // namespace quorlin::commun
