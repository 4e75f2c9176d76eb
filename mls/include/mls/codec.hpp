#pragma once
// The TLS presentation language as MLS uses it: big-endian integers, vectors and opaque data
// preceded by a variable-length integer giving their size in bytes, optional values preceded by
// a presence byte, and `select` on a type field.
//
// Each wire structure is declared once as a plain struct plus a `champs` function listing its
// fields in wire order; `encoder` and `decoder` walk that list. Decoding is strict: truncated
// input, a length that is not written in its shortest form, an unknown type, a presence byte other
// than 0 or 1 and bytes left over are refused, and nothing is ever read past the end of the input.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mls/octets.hpp"

namespace quorlin::mls::codec {

// The largest value a variable-length integer holds: 30 bits.
inline constexpr std::uint64_t LONGUEUR_MAX = (std::uint64_t{1} << 30) - 1;

class Ecrivain {
public:
    // `effacant`: the output holds secrets, so a buffer it outgrows is wiped before it is freed.
    explicit Ecrivain(Octets& sortie, bool effacant = false)
        : sortie_(sortie), effacant_(effacant) {}

    void octets(Vue v) {
        place(v.size());
        sortie_.insert(sortie_.end(), v.begin(), v.end());
    }
    void zeros(std::size_t n) {
        place(n);
        sortie_.insert(sortie_.end(), n, 0);
    }
    template <std::unsigned_integral U>
    void entier(U v) {
        place(sizeof(U));
        for (int i = static_cast<int>(sizeof(U)) - 1; i >= 0; --i)
            sortie_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Variable-length integer in its shortest form; a size beyond 30 bits is a programming fault.
    void longueur(std::uint64_t n);

    // A block whose byte length precedes it: four bytes are reserved, then cut to the length's
    // real size once the content is written.
    std::size_t ouvrir_bloc();
    void fermer_bloc(std::size_t debut);

private:
    // Room for n more bytes; a wiping writer moves to a larger buffer itself and wipes the old.
    void place(std::size_t n) {
        if (sortie_.size() + n <= sortie_.capacity()) return;
        if (effacant_) agrandir(n);
        else sortie_.reserve(capacite_pour(n));
    }
    void agrandir(std::size_t n);
    // A large field (a message's text) is mostly followed by a few small ones (a length, a
    // signature, padding): room for them comes with it, or the large one would be moved again.
    std::size_t capacite_pour(std::size_t n) const {
        return std::max(2 * sortie_.capacity(), sortie_.size() + n + n / 8 + 64);
    }

    Octets& sortie_;
    bool effacant_ = false;
};

// Reads from a fixed span. The first failure sticks: every later read returns zeros or an empty
// span and advances nothing, so decoders can run to their end and check once.
class Lecteur {
public:
    explicit Lecteur(Vue donnees) : donnees_(donnees), raison_(&propre_) {}
    // The reader only borrows its input: a temporary would be gone before the first read.
    explicit Lecteur(Octets&&) = delete;
    Lecteur(const Lecteur&) = delete;
    Lecteur& operator=(const Lecteur&) = delete;

    bool echec() const noexcept { return !raison_->empty(); }
    const std::string& raison() const noexcept { return *raison_; }
    void echouer(std::string_view raison);
    bool fin() const noexcept { return pos_ == donnees_.size(); }
    std::size_t reste() const noexcept { return donnees_.size() - pos_; }
    Vue restant() const noexcept { return donnees_.subspan(pos_); }

    Vue prendre(std::size_t n);
    template <std::unsigned_integral U>
    U entier() {
        Vue v = prendre(sizeof(U));
        U valeur = 0;
        for (std::uint8_t o : v) valeur = static_cast<U>((valeur << 8) | o);
        return valeur;
    }
    std::uint64_t longueur();
    // The next n bytes as a reader of their own, sharing this reader's failure.
    Lecteur sous_lecteur(std::size_t n);

private:
    Lecteur(Vue donnees, std::string* raison) : donnees_(donnees), raison_(raison) {}

    Vue donnees_;
    std::size_t pos_ = 0;
    std::string propre_;
    std::string* raison_;
};

template <class T>
struct Codec;

// ---- Declarations of structures ---------------------------------------------------------------

// A structure is declared by `inline constexpr auto champs(const S*) { return std::tuple{...}; }`
// holding, in wire order, member pointers or one of the descriptors below, written as
// `codec::Si{&S::membre, condition}` and so on.
template <class T>
concept Declare = requires(const T* p) { champs(p); };

// A field present only when a condition on the fields read before it (and on the context the
// structure is read in) holds; the member is a std::optional, or a pointer in a structure that is
// only ever written. Its presence is not written on the wire.
template <class M, class P>
struct Si {
    M membre;
    P condition;
};
template <class M, class P>
Si(M, P) -> Si<M, P>;

// A field whose own encoding depends on a value taken from the fields before it (a `select` on
// a field of the enclosing structure).
template <class M, class F>
struct Lie {
    M membre;
    F contexte;
};
template <class M, class F>
Lie(M, F) -> Lie<M, F>;

// A `select` whose type field is not written here but known from the context.
template <class M, class F>
struct CorpsSelon {
    M membre;
    F type;
};
template <class M, class F>
CorpsSelon(M, F) -> CorpsSelon<M, F>;

// Every field of the pointed structure except its trailing signature: the "to be signed" form.
template <class M>
struct ASigner {
    M membre;
};
template <class M>
ASigner(M) -> ASigner<M>;

// ---- Select -----------------------------------------------------------------------------------

template <auto V, class T>
struct Cas {
    static constexpr auto valeur = V;
    using type = T;
};

// An empty case of a select.
struct Vide {
    bool operator==(const Vide&) const = default;
};

// `T type; select (type) { case a: A; case b: B; ... }`: the type field and the case it selects.
template <class... C>
class Choix {
public:
    using Type = std::common_type_t<decltype(C::valeur)...>;
    using Variante = std::variant<typename C::type...>;
    static constexpr std::array<Type, sizeof...(C)> TYPES{C::valeur...};

    template <Type V>
    static constexpr std::size_t indice() {
        for (std::size_t i = 0; i < TYPES.size(); ++i)
            if (TYPES[i] == V) return i;
        throw std::logic_error("cas absent du choix");
    }
    template <Type V>
    using TypeDe = std::variant_alternative_t<indice<V>(), Variante>;

    Choix() = default;
    template <Type V, class... A>
    static Choix de(A&&... args) {
        Choix c;
        c.valeur.template emplace<indice<V>()>(std::forward<A>(args)...);
        return c;
    }

    Type type() const noexcept { return TYPES[valeur.index()]; }
    template <Type V>
    TypeDe<V>* si() noexcept {
        return std::get_if<indice<V>()>(&valeur);
    }
    template <Type V>
    const TypeDe<V>* si() const noexcept {
        return std::get_if<indice<V>()>(&valeur);
    }
    bool operator==(const Choix&) const = default;

    Variante valeur;
};

// ---- Codecs -----------------------------------------------------------------------------------

template <std::unsigned_integral U>
struct Codec<U> {
    static void ecrire(Ecrivain& e, U v) { e.entier(v); }
    static void lire(Lecteur& l, U& v) { v = l.entier<U>(); }
};

// An enumeration with `valeurs_admises(const E*)` is closed: other values are refused.
template <class E>
    requires std::is_enum_v<E>
struct Codec<E> {
    using U = std::underlying_type_t<E>;
    static void ecrire(Ecrivain& e, E v) { e.entier(static_cast<U>(v)); }
    static void lire(Lecteur& l, E& v) {
        v = static_cast<E>(l.entier<U>());
        if constexpr (requires(const E* p) { valeurs_admises(p); }) {
            bool admise = false;
            for (E a : valeurs_admises(static_cast<const E*>(nullptr))) admise = admise || a == v;
            if (!admise) l.echouer("valeur inconnue");
        }
    }
};

template <>
struct Codec<Vide> {
    static void ecrire(Ecrivain&, const Vide&) {}
    static void lire(Lecteur&, Vide&) {}
};

// opaque data<V>
template <>
struct Codec<Octets> {
    static void ecrire(Ecrivain& e, Vue v) {
        e.longueur(v.size());
        e.octets(v);
    }
    static void lire(Lecteur& l, Octets& v) {
        Vue o = l.prendre(l.longueur());
        v.assign(o.begin(), o.end());
    }
};
template <>
struct Codec<Secret> {
    static void ecrire(Ecrivain& e, const Secret& v) { Codec<Octets>::ecrire(e, v.vue()); }
    static void lire(Lecteur& l, Secret& v) { v = Secret(l.prendre(l.longueur())); }
};
// Borrowed opaque data, in structures that are only written.
template <>
struct Codec<Vue> {
    static void ecrire(Ecrivain& e, Vue v) { Codec<Octets>::ecrire(e, v); }
};

// opaque data[N]
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
    static void ecrire(Ecrivain& e, const std::array<std::uint8_t, N>& v) { e.octets(v); }
    static void lire(Lecteur& l, std::array<std::uint8_t, N>& v) {
        Vue o = l.prendre(N);
        if (o.size() == N) std::copy(o.begin(), o.end(), v.begin());
    }
};

// T items<V>: the length counts bytes, not items.
template <class T>
struct Codec<std::vector<T>> {
    static void ecrire(Ecrivain& e, const std::vector<T>& v) {
        std::size_t debut = e.ouvrir_bloc();
        for (const T& x : v) Codec<T>::ecrire(e, x);
        e.fermer_bloc(debut);
    }
    static void lire(Lecteur& l, std::vector<T>& v) {
        v.clear();
        Lecteur sous = l.sous_lecteur(l.longueur());
        while (!sous.fin() && !sous.echec()) {
            std::size_t avant = sous.reste();
            Codec<T>::lire(sous, v.emplace_back());
            // An item that reads no byte would let a vector claim items without end.
            if (sous.reste() == avant) sous.echouer("élément vide");
        }
    }
};

// optional<T>: a presence byte, then the value when it is 1.
template <class T>
struct Codec<std::optional<T>> {
    static void ecrire(Ecrivain& e, const std::optional<T>& v) {
        e.entier<std::uint8_t>(v ? 1 : 0);
        if (v) Codec<T>::ecrire(e, *v);
    }
    static void lire(Lecteur& l, std::optional<T>& v) {
        switch (l.entier<std::uint8_t>()) {
            case 0: v.reset(); return;
            case 1: Codec<T>::lire(l, v.emplace()); return;
            default: l.echouer("indicateur de présence invalide");
        }
    }
};

// A borrowed structure, in structures that are only written.
template <class T>
struct Codec<const T*> {
    template <class... C>
    static void ecrire(Ecrivain& e, const T* v, const C&... contexte) {
        Codec<T>::ecrire(e, *v, contexte...);
    }
};

template <class... C>
struct Codec<Choix<C...>> {
    using X = Choix<C...>;
    using Type = typename X::Type;

    static void ecrire(Ecrivain& e, const X& x) {
        Codec<Type>::ecrire(e, x.type());
        ecrire_corps(e, x);
    }
    static void ecrire_corps(Ecrivain& e, const X& x) {
        std::visit([&](const auto& v) { Codec<std::decay_t<decltype(v)>>::ecrire(e, v); },
                   x.valeur);
    }
    static void lire(Lecteur& l, X& x) {
        using U = std::underlying_type_t<Type>;
        lire_corps(l, x, static_cast<Type>(l.entier<U>()));
    }
    static void lire_corps(Lecteur& l, X& x, Type type) {
        if (l.echec()) return;
        bool trouve = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (lire_cas<I>(l, x, type, trouve), ...);
        }(std::index_sequence_for<C...>{});
        if (!trouve) l.echouer("type inconnu");
    }

private:
    template <std::size_t I>
    static void lire_cas(Lecteur& l, X& x, Type type, bool& trouve) {
        if (trouve || X::TYPES[I] != type) return;
        trouve = true;
        using A = std::variant_alternative_t<I, typename X::Variante>;
        Codec<A>::lire(l, x.valeur.template emplace<I>());
    }
};

// ---- Fields -----------------------------------------------------------------------------------

namespace detail {

template <class M>
struct Membre;
template <class S, class M>
struct Membre<M S::*> {
    using type = M;
};
template <class P>
using TypeMembre = typename Membre<P>::type;

[[noreturn]] void champ_incoherent();

template <class S, class M, class... C>
void ecrire_champ(Ecrivain& e, const S& s, M S::*membre, const C&...) {
    Codec<M>::ecrire(e, s.*membre);
}
template <class S, class M, class... C>
void lire_champ(Lecteur& l, S& s, M S::*membre, const C&...) {
    Codec<M>::lire(l, s.*membre);
}

template <class S, class M, class P, class... C>
void ecrire_champ(Ecrivain& e, const S& s, const Si<M, P>& d, const C&... contexte) {
    const auto& v = s.*(d.membre);
    if (d.condition(s, contexte...) != static_cast<bool>(v)) champ_incoherent();
    if (v) Codec<std::remove_cvref_t<decltype(*v)>>::ecrire(e, *v);
}
template <class S, class M, class P, class... C>
void lire_champ(Lecteur& l, S& s, const Si<M, P>& d, const C&... contexte) {
    auto& v = s.*(d.membre);
    if (l.echec() || !d.condition(std::as_const(s), contexte...)) {
        v.reset();
        return;
    }
    Codec<typename TypeMembre<M>::value_type>::lire(l, v.emplace());
}

template <class S, class M, class F, class... C>
void ecrire_champ(Ecrivain& e, const S& s, const Lie<M, F>& d, const C&... contexte) {
    Codec<TypeMembre<M>>::ecrire(e, s.*(d.membre), d.contexte(s, contexte...));
}
template <class S, class M, class F, class... C>
void lire_champ(Lecteur& l, S& s, const Lie<M, F>& d, const C&... contexte) {
    Codec<TypeMembre<M>>::lire(l, s.*(d.membre), d.contexte(std::as_const(s), contexte...));
}

template <class S, class M, class F, class... C>
void ecrire_champ(Ecrivain& e, const S& s, const CorpsSelon<M, F>& d, const C&... contexte) {
    const auto& v = s.*(d.membre);
    if (v.type() != d.type(s, contexte...)) champ_incoherent();
    Codec<TypeMembre<M>>::ecrire_corps(e, v);
}
template <class S, class M, class F, class... C>
void lire_champ(Lecteur& l, S& s, const CorpsSelon<M, F>& d, const C&... contexte) {
    Codec<TypeMembre<M>>::lire_corps(l, s.*(d.membre), d.type(std::as_const(s), contexte...));
}

template <class T>
void ecrire_sans_signature(Ecrivain& e, const T& v);

template <class S, class M, class... C>
void ecrire_champ(Ecrivain& e, const S& s, const ASigner<M>& d, const C&...) {
    ecrire_sans_signature(e, *(s.*(d.membre)));
}

template <class T>
constexpr auto champs_de() {
    return champs(static_cast<const T*>(nullptr));
}

template <class T>
void ecrire_sans_signature(Ecrivain& e, const T& v) {
    constexpr auto liste = champs_de<T>();
    constexpr std::size_t n = std::tuple_size_v<decltype(liste)>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (ecrire_champ(e, v, std::get<I>(liste)), ...);
    }(std::make_index_sequence<n - 1>{});
}

}  // namespace detail

template <Declare T>
struct Codec<T> {
    template <class... C>
    static void ecrire(Ecrivain& e, const T& v, const C&... contexte) {
        std::apply([&](const auto&... d) { (detail::ecrire_champ(e, v, d, contexte...), ...); },
                   detail::champs_de<T>());
    }
    template <class... C>
    static void lire(Lecteur& l, T& v, const C&... contexte) {
        std::apply([&](const auto&... d) { (detail::lire_champ(l, v, d, contexte...), ...); },
                   detail::champs_de<T>());
    }
};

// ---- Entry points -----------------------------------------------------------------------------

template <class T, class... C>
Octets encoder(const T& v, const C&... contexte) {
    Octets sortie;
    Ecrivain e(sortie);
    Codec<T>::ecrire(e, v, contexte...);
    return sortie;
}

// The encoding of a structure that holds secrets, with no copy of it left in freed memory.
template <class T>
Secret encoder_secret(const T& v) {
    Octets sortie;
    Ecrivain e(sortie, true);
    Codec<T>::ecrire(e, v);
    Secret secret(sortie);
    mls::octets::effacer(sortie.data(), sortie.size());
    return secret;
}

// Every field of `v` but its trailing signature, as the signer and the verifier see it.
template <Declare T>
Octets encoder_a_signer(const T& v) {
    Octets sortie;
    Ecrivain e(sortie);
    detail::ecrire_sans_signature(e, v);
    return sortie;
}

// One whole structure: the input must hold exactly one encoding of T.
template <class T, class... C>
Resultat<T> decoder(Vue donnees, const C&... contexte) {
    Lecteur l(donnees);
    T v{};
    Codec<T>::lire(l, v, contexte...);
    if (!l.echec() && !l.fin()) l.echouer("octets en trop après la structure");
    if (l.echec()) return erreur(l.raison());
    return v;
}

// The size of a variable-length integer's encoding, from its first byte.
std::size_t taille_longueur(std::uint8_t premier) noexcept;

}  // namespace quorlin::mls::codec
