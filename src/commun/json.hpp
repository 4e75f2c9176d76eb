#pragma once
// Strict JSON: text read into values, values read into records, records written in the order of
// their declaration.
//
// Reading text (`analyser`, `lire`) accepts exactly one JSON document (RFC 8259: no comments, no
// trailing commas, no byte-order mark) with only space, tab, CR and LF around it. On top of the
// grammar it refuses:
//   - a key given twice in one object, at any depth, known to a record or not;
//   - more than PROFONDEUR_MAX (127) arrays and objects nested in one another: the 128th
//     opening bracket is refused before anything inside it is read;
//   - a number too large for a double ("1e400").
// Numbers keep their kind: a literal without fraction or exponent that fits a signed or unsigned
// 64-bit integer is an integer, anything else (12.0, 1e2, 18446744073709551616) a floating point.
// The whole text is checked before any record member is read.
//
// Every fault is one line, worded as the well-known strict readers word it, because stored
// records and the page's settings errors rely on that wording:
//   syntax        "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing an
//                 object", "EOF while parsing a string", "expected value", "expected ident",
//                 "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "key must be a
//                 string", "trailing comma", "trailing characters", "invalid number", "number out
//                 of range", "invalid escape", "invalid unicode code point", "control character
//                 (\u0000-\u001F) found while parsing a string", "lone leading surrogate in hex
//                 escape", "unexpected end of hex escape", "recursion limit exceeded",
//                 "duplicate field `k`"
//   wrong kind    "invalid type: {found}, expected {expected}"
//   out of range  "invalid value: {found}, expected {expected}"
//   records       "missing field `k`", "unknown field `k`, expected {names}",
//                 "invalid length N, expected struct X with M elements" (array form too short:
//                 N is the position of the first missing value that is required),
//                 "invalid length N, expected fewer elements in array" (N values given)
//   enumerations  "unknown variant `v`, expected {names}",
//                 "invalid value: map, expected map with a single key"
// Found values: "null", "boolean `true`", "integer `300`", "floating point `30.5`" (shortest
// form, "12.0", "1e100", "1.5e-7"), "string \"texte\"" (quote, backslash and control characters
// escaped), "sequence", "map". Expected kinds: "a boolean", "a string", "u8", "i8", "u16", "i16",
// "u32", "i32", "u64", "i64", "f64", "a sequence", "string or map" (enumerations), "unit" (the
// value under an enumeration's key), "struct X" (records). Names: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
// Read from text, a fault ends with " at line L column C": L counts from 1, C counts the bytes of
// line L up to and including the byte at fault (0 when that byte is a line feed or the fault
// stands at the start of an empty line).
// The byte at fault is the one that cannot be read for a syntax fault, the last byte of a wrong
// scalar, the byte before the opening bracket of a wrong array or object, the closing bracket of
// an object or array that lacks a member, the closing quote of a key unknown or given twice.
// Read from a value (`lire_valeur`), the same faults carry no position.

#include "commun/json_profondeur.hpp"
#include "commun/resultat.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

namespace quorlin::commun::json {

// A JSON value; objects keep their keys in insertion order, which is the order records write.
using Valeur = nlohmann::ordered_json;

struct ErreurJson {
    std::string message;    // the fault alone: "missing field `numero`"
    std::size_t ligne = 0;  // from 1; 0 when the fault has no place (read from a value)
    std::size_t colonne = 0;

    // The one-line description: the message, then " at line L column C" when it has a place.
    std::string texte() const;

    bool operator==(const ErreurJson&) const = default;
};

// One strict JSON document, as a value.
Resultat<Valeur, ErreurJson> analyser(std::string_view texte);
// The same, for a stored map kept under the top-level key `table` (or as an element of a
// top-level array): a key repeated in that map replaces its earlier member; a key repeated
// anywhere else is still refused.
Resultat<Valeur, ErreurJson> analyser_table(std::string_view texte, std::string_view table);

// Compact text, no white space at all.
std::string ecrire(const Valeur& valeur);
// Two-space indent, one member or element per line, "{}" and "[]" when empty, no final line feed.
// Both writers escape only the quote, the backslash and U+0000 to U+001F (\b \t \n \f \r, else
// \u00xx in lower case); other characters go out as their UTF-8 bytes, an invalid byte as U+FFFD.
std::string ecrire_joli(const Valeur& valeur);

// Lays `ajout` over `cible`: two objects merge key by key (recursively where both sides hold an
// object under the key); anything else in `ajout`, null included, replaces what stood in `cible`.
void fusionner_json(Valeur& cible, Valeur ajout);

class Reperes;  // where each value of a parsed text stands (json.cpp)

// What a reader knows of where its value came from; it words and places the faults. Readers get
// one from `lire` (faults placed in the text) or `lire_valeur` (faults without position). Each
// function answers the fault for `lire` to return: `return contexte.type_invalide(v, "a string");`
class Contexte {
public:
    Contexte() = default;
    explicit Contexte(const Reperes* reperes) : reperes_(reperes) {}

    // "invalid type: {trouve}, expected {attendu}"
    Erreur<ErreurJson> type_invalide(const Valeur& trouve, std::string_view attendu) const;
    // "invalid value: {trouve}, expected {attendu}"
    Erreur<ErreurJson> valeur_invalide(const Valeur& trouve, std::string_view attendu) const;
    // "missing field `{cle}`", placed at the end of `objet`.
    Erreur<ErreurJson> champ_manquant(const Valeur& objet, std::string_view cle) const;
    // "unknown field `{cle}`, expected {attendues}", placed at the key; `membre` is its value.
    Erreur<ErreurJson> champ_inconnu(const Valeur& membre, std::string_view cle,
                                     std::span<const std::string_view> attendues) const;
    // "invalid length {longueur}, expected {attendu}", placed at the end of `tableau`.
    Erreur<ErreurJson> longueur_invalide(const Valeur& tableau, std::size_t longueur,
                                         std::string_view attendu) const;
    // "unknown variant `{nom}`, expected {noms}"; `ou` is the string, or the one-key object.
    Erreur<ErreurJson> variante_inconnue(const Valeur& ou, std::string_view nom,
                                         std::span<const std::string_view> noms) const;
    // A fault of the reader's own wording (a date-time that does not parse), placed at `ou`.
    Erreur<ErreurJson> erreur_sur(const Valeur& ou, std::string message) const;

private:
    const Reperes* reperes_ = nullptr;
};

// ----- Conversions -------------------------------------------------------------------------
//
// How a type is read from and written to a value. Specialise it for a new type (a date-time, a
// key) next to that type:
//   template <> struct Convertisseur<Instant> {
//       static Resultat<Instant, ErreurJson> lire(const Valeur& v, const Contexte& contexte);
//       static Valeur ecrire(const Instant& instant);
//   };
// Provided here: bool, std::string, the integer types, double, Valeur itself, std::optional and
// std::vector of any convertible type, enumerations with `noms` and records with `champs`.
template <class T>
struct Convertisseur;

template <class T>
concept Convertible = requires(const Valeur& v, const Contexte& c, const T& t) {
    { Convertisseur<T>::lire(v, c) } -> std::same_as<Resultat<T, ErreurJson>>;
    { Convertisseur<T>::ecrire(t) } -> std::same_as<Valeur>;
};

template <Convertible T>
Resultat<T, ErreurJson> lire_valeur(const Valeur& valeur) {
    return Convertisseur<T>::lire(valeur, Contexte{});
}

template <Convertible T>
Valeur valeur(const T& objet) {
    return Convertisseur<T>::ecrire(objet);
}

template <Convertible T>
std::string ecrire(const T& objet) {
    return ecrire(valeur(objet));
}

template <Convertible T>
std::string ecrire_joli(const T& objet) {
    return ecrire_joli(valeur(objet));
}

namespace detail {
using LecteurRacine = std::function<std::optional<ErreurJson>(const Valeur&, const Contexte&)>;
// Parses `texte` strictly and hands the document to `lecteur` with its positions.
std::optional<ErreurJson> lire_texte(std::string_view texte, const LecteurRacine& lecteur);
}  // namespace detail

// One strict JSON document read as a T; the first fault ends the reading.
template <Convertible T>
Resultat<T, ErreurJson> lire(std::string_view texte) {
    std::optional<T> lu;
    auto echec = detail::lire_texte(
        texte, [&lu](const Valeur& v, const Contexte& contexte) -> std::optional<ErreurJson> {
            auto resultat = Convertisseur<T>::lire(v, contexte);
            if (!resultat) return std::move(resultat).erreur();
            lu.emplace(std::move(resultat).valeur());
            return std::nullopt;
        });
    if (echec) return erreur(std::move(*echec));
    return std::move(*lu);
}

template <>
struct Convertisseur<Valeur> {
    static Resultat<Valeur, ErreurJson> lire(const Valeur& v, const Contexte&) { return v; }
    static Valeur ecrire(const Valeur& v) { return v; }
};

template <>
struct Convertisseur<bool> {
    static Resultat<bool, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        if (v.is_boolean()) return v.get<bool>();
        return contexte.type_invalide(v, "a boolean");
    }
    static Valeur ecrire(bool b) { return b; }
};

template <>
struct Convertisseur<std::string> {
    static Resultat<std::string, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        if (const auto* texte = v.get_ptr<const std::string*>()) return *texte;
        return contexte.type_invalide(v, "a string");
    }
    static Valeur ecrire(const std::string& texte) { return texte; }
};

template <>
struct Convertisseur<double> {
    static Resultat<double, ErreurJson> lire(const Valeur& v, const Contexte& contexte);
    static Valeur ecrire(double d) { return d; }
};

template <class T>
concept Entier = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                 !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                 !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

namespace detail {
// The bounds as the reader names them: "u8", "i32"...
template <Entier T>
constexpr std::string_view nom_entier() {
    constexpr std::array<std::string_view, 4> non_signes{"u8", "u16", "u32", "u64"};
    constexpr std::array<std::string_view, 4> signes{"i8", "i16", "i32", "i64"};
    constexpr std::size_t rang = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? signes[rang] : non_signes[rang];
}
}  // namespace detail

// Integers accept only integer literals inside the type's bounds.
template <Entier T>
struct Convertisseur<T> {
    static Resultat<T, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        if (v.type() == Valeur::value_t::number_unsigned) {
            const auto n = v.get<Valeur::number_unsigned_t>();
            if (std::in_range<T>(n)) return static_cast<T>(n);
            return contexte.valeur_invalide(v, detail::nom_entier<T>());
        }
        if (v.type() == Valeur::value_t::number_integer) {
            const auto n = v.get<Valeur::number_integer_t>();
            if (std::in_range<T>(n)) return static_cast<T>(n);
            return contexte.valeur_invalide(v, detail::nom_entier<T>());
        }
        return contexte.type_invalide(v, detail::nom_entier<T>());
    }
    static Valeur ecrire(T n) { return n; }
};

// Null is the absent value.
template <Convertible T>
struct Convertisseur<std::optional<T>> {
    static Resultat<std::optional<T>, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        if (v.is_null()) return std::optional<T>{};
        auto lu = Convertisseur<T>::lire(v, contexte);
        if (!lu) return erreur(std::move(lu).erreur());
        return std::optional<T>{std::move(lu).valeur()};
    }
    static Valeur ecrire(const std::optional<T>& o) {
        return o ? Convertisseur<T>::ecrire(*o) : Valeur(nullptr);
    }
};

template <Convertible T>
struct Convertisseur<std::vector<T>> {
    static Resultat<std::vector<T>, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        if (!v.is_array()) return contexte.type_invalide(v, "a sequence");
        std::vector<T> liste;
        liste.reserve(v.size());
        for (const auto& element : v.get_ref<const Valeur::array_t&>()) {
            auto lu = Convertisseur<T>::lire(element, contexte);
            if (!lu) return erreur(std::move(lu).erreur());
            liste.push_back(std::move(lu).valeur());
        }
        return liste;
    }
    // The elements that read, in their order; the others are left out.
    static Resultat<std::vector<T>, ErreurJson> lire_lisibles(const Valeur& v, const Contexte& contexte) {
        if (!v.is_array()) return contexte.type_invalide(v, "a sequence");
        std::vector<T> liste;
        liste.reserve(v.size());
        for (const auto& element : v.get_ref<const Valeur::array_t&>())
            if (auto lu = Convertisseur<T>::lire(element, contexte)) liste.push_back(std::move(lu).valeur());
        return liste;
    }
    static Valeur ecrire(const std::vector<T>& liste) {
        Valeur tableau = Valeur::array();
        for (const auto& element : liste) tableau.push_back(Convertisseur<T>::ecrire(element));
        return tableau;
    }
};

// ----- Enumerations --------------------------------------------------------------------------
//
// An enumeration is written as the text of its value. Declare the texts next to it, in the order
// of its enumerators (which count from 0):
//   enum class Theme { systeme, clair, sombre };
//   constexpr auto noms(const Theme*) { return std::array{"systeme", "clair", "sombre"}; }
// It reads from a string holding one of the texts exactly, or from an object with exactly one
// key, one of the texts, whose value is null ({"clair": null}).
template <class E>
concept Enumeration = std::is_enum_v<E> && requires(const E* e) {
    { std::size(noms(e)) } -> std::convertible_to<std::size_t>;
};

template <Enumeration E>
std::span<const std::string_view> noms_variantes() {
    static const auto noms_lus = [] {
        const auto declares = noms(static_cast<const E*>(nullptr));
        std::array<std::string_view, std::tuple_size_v<decltype(declares)>> textes{};
        for (std::size_t i = 0; i < textes.size(); ++i) textes[i] = declares[i];
        return textes;
    }();
    return noms_lus;
}

// The value named exactly `nom`, if any.
template <Enumeration E>
std::optional<E> identifier_variante(std::string_view nom) {
    const auto noms = noms_variantes<E>();
    for (std::size_t i = 0; i < noms.size(); ++i)
        if (noms[i] == nom) return static_cast<E>(i);
    return std::nullopt;
}

template <Enumeration E>
std::string_view nom_variante(E valeur) {
    const auto noms = noms_variantes<E>();
    const auto rang = static_cast<std::size_t>(valeur);
    if (rang >= noms.size()) throw std::out_of_range("valeur d'énumération sans nom");
    return noms[rang];
}

namespace detail {
// The position of the variant in `noms`, from a string or a one-key object.
Resultat<std::size_t, ErreurJson> lire_variante(const Valeur& v, const Contexte& contexte,
                                                std::span<const std::string_view> noms);
}  // namespace detail

template <Enumeration E>
struct Convertisseur<E> {
    static Resultat<E, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        auto rang = detail::lire_variante(v, contexte, noms_variantes<E>());
        if (!rang) return erreur(std::move(rang).erreur());
        return static_cast<E>(rang.valeur());
    }
    static Valeur ecrire(E valeur) { return std::string(nom_variante(valeur)); }
};

// ----- Records -------------------------------------------------------------------------------
//
// A record is declared once, next to its struct, by two functions found by argument-dependent
// lookup; the same declaration drives reading and writing:
//   inline constexpr auto champs(const Favori*) {
//       return std::tuple{champ("nom", &Favori::nom), champ("numero", &Favori::numero)};
//   }
//   constexpr OptionsRecord options_record(const Favori*) { return {.nom = "Favori"}; }
// The field order is the key order written, and the value order of the array form. A record whose
// missing members take its default instance's values also declares that instance:
//   Reglages defauts(const Reglages*) { return reglages_par_defaut(); }
// (without it, `T{}` serves).

enum class FormeTableau {
    refusee,   // only an object
    acceptee,  // also an array of the values by position; missing trailing values are missing keys
    complete,  // also an array, which must then hold every value
};

struct OptionsRecord {
    std::string_view nom;  // "struct {nom}" in faults
    FormeTableau tableau = FormeTableau::refusee;
    bool cles_inconnues_refusees = false;  // else a key of no member is skipped with its value
    bool manquants_par_defaut = false;  // a missing member without its own rule takes defauts()'s
};

// What a missing member takes. Without a rule of its own (`herite`): the default instance's
// value when the record says `manquants_par_defaut`, else nothing for a std::optional, else the
// member is required.
enum class Manque { herite, requis, valeur, defaut };

template <class R, class M, class V = std::monostate>
struct Champ {
    using Record = R;
    using Membre = M;

    std::string_view cle;
    M R::*membre;
    Manque manque = Manque::herite;
    V valeur_manquante{};
    bool nul_absent_ = false;
    bool omis_si_vide_ = false;
    bool illisibles_omis_ = false;

    // A missing key is a fault.
    constexpr Champ requis() const { return avec(Manque::requis); }
    // A missing key takes `valeur`.
    template <class U>
    constexpr Champ<R, M, U> manquant(U valeur) const {
        return {cle, membre, Manque::valeur, std::move(valeur), nul_absent_, omis_si_vide_, illisibles_omis_};
    }
    // A missing key takes the value of the record's default instance.
    constexpr Champ par_defaut() const { return avec(Manque::defaut); }
    // Null counts as a missing key (for a member that has a missing value).
    constexpr Champ nul_absent() const {
        Champ c = *this;
        c.nul_absent_ = true;
        return c;
    }
    // Left out of the written object when empty: nothing, "", false or [].
    constexpr Champ omis_si_vide() const {
        Champ c = *this;
        c.omis_si_vide_ = true;
        return c;
    }
    // For a list: an element that cannot be read is left out, the others kept in their order,
    // rather than the whole record being unreadable.
    constexpr Champ illisibles_omis() const {
        Champ c = *this;
        c.illisibles_omis_ = true;
        return c;
    }

private:
    constexpr Champ avec(Manque m) const {
        Champ c = *this;
        c.manque = m;
        return c;
    }
};

template <class R, class M>
constexpr Champ<R, M> champ(std::string_view cle, M R::*membre) {
    return {cle, membre};
}

template <class T>
concept Record = std::is_class_v<T> && requires(const T* r) {
    champs(r);
    { options_record(r) } -> std::convertible_to<OptionsRecord>;
};

namespace detail {

template <class T>
inline constexpr bool est_optionnel = false;
template <class T>
inline constexpr bool est_optionnel<std::optional<T>> = true;
template <class T>
inline constexpr bool est_vecteur = false;
template <class T>
inline constexpr bool est_vecteur<std::vector<T>> = true;

// What `omis_si_vide` leaves out; a member of another type is always written.
template <class M>
bool est_vide(const M& membre) {
    if constexpr (std::same_as<M, bool>)
        return !membre;
    else if constexpr (est_optionnel<M>)
        return !membre.has_value();
    else if constexpr (requires {
                           { membre.empty() } -> std::convertible_to<bool>;
                       })
        return membre.empty();
    else
        return false;
}

template <Record T>
auto champs_de() {
    return champs(static_cast<const T*>(nullptr));
}

template <Record T>
inline constexpr std::size_t nombre_champs = std::tuple_size_v<decltype(champs_de<T>())>;

template <Record T>
T instance_par_defaut() {
    if constexpr (requires(const T* r) {
                      { defauts(r) } -> std::convertible_to<T>;
                  })
        return defauts(static_cast<const T*>(nullptr));
    else
        return T{};
}

// Calls `f` with the field at position `rang`.
template <class Tuple, class F>
void pour_champ(const Tuple& liste, std::size_t rang, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == rang ? (f(std::get<I>(liste)), 0) : 0), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

std::string attendu_record(std::string_view nom);
std::string attendu_tableau_record(std::string_view nom, std::size_t membres);

}  // namespace detail

// The keys of a record, in its declaration order.
template <Record T>
std::span<const std::string_view> cles_record() {
    static const auto cles = std::apply(
        [](const auto&... c) { return std::array<std::string_view, sizeof...(c)>{c.cle...}; },
        detail::champs_de<T>());
    return cles;
}

// The position of the member under key `cle` (exact, case-sensitive), if any.
template <Record T>
std::optional<std::size_t> identifier_champ(std::string_view cle) {
    const auto cles = cles_record<T>();
    for (std::size_t i = 0; i < cles.size(); ++i)
        if (cles[i] == cle) return i;
    return std::nullopt;
}

namespace detail {

template <Record T>
class LectureRecord {
public:
    LectureRecord(const Valeur& v, const Contexte& contexte) : v_(v), contexte_(contexte) {}

    Resultat<T, ErreurJson> lire() {
        const bool tableau = v_.is_array() && options_.tableau != FormeTableau::refusee;
        if (!v_.is_object() && !tableau)
            return contexte_.type_invalide(v_, attendu_record(options_.nom));
        if (tableau ? !lire_tableau() : !lire_objet()) return std::move(*echec_);
        return std::move(sortie_);
    }

private:
    static constexpr std::size_t N = nombre_champs<T>;

    bool lire_objet() {
        std::array<bool, N> lus{};
        for (const auto& [cle, membre] : v_.get_ref<const Valeur::object_t&>()) {
            const auto rang = identifier_champ<T>(cle);
            if (!rang) {
                if (!options_.cles_inconnues_refusees) continue;
                return echouer(contexte_.champ_inconnu(membre, cle, cles_record<T>()));
            }
            if (!lire_champ(*rang, membre)) return false;
            lus[*rang] = true;
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!lus[i] && !completer(i))
                return echouer(contexte_.champ_manquant(v_, cles_record<T>()[i]));
        return true;
    }

    bool lire_tableau() {
        const auto& valeurs = v_.get_ref<const Valeur::array_t&>();
        for (std::size_t i = 0; i < N && i < valeurs.size(); ++i)
            if (!lire_champ(i, valeurs[i])) return false;
        for (std::size_t i = valeurs.size(); i < N; ++i)
            if (options_.tableau == FormeTableau::complete || !completer(i))
                return echouer(
                    contexte_.longueur_invalide(v_, i, attendu_tableau_record(options_.nom, N)));
        if (valeurs.size() > N)
            return echouer(
                contexte_.longueur_invalide(v_, valeurs.size(), "fewer elements in array"));
        return true;
    }

    bool lire_champ(std::size_t rang, const Valeur& membre) {
        bool ok = true;
        pour_champ(champs_, rang, [&](const auto& c) {
            using M = typename std::decay_t<decltype(c)>::Membre;
            if (c.nul_absent_ && membre.is_null() && completer(c)) return;
            auto lu = [&] {
                if constexpr (est_vecteur<M>)
                    if (c.illisibles_omis_) return Convertisseur<M>::lire_lisibles(membre, contexte_);
                return Convertisseur<M>::lire(membre, contexte_);
            }();
            if (!lu) {
                ok = echouer(erreur(std::move(lu).erreur()));
                return;
            }
            sortie_.*c.membre = std::move(lu).valeur();
        });
        return ok;
    }

    // Gives the missing member its value by its rule; false when it is required.
    bool completer(std::size_t rang) {
        bool ok = true;
        pour_champ(champs_, rang, [&](const auto& c) { ok = completer(c); });
        return ok;
    }

    template <class C>
    bool completer(const C& c) {
        using M = typename C::Membre;
        switch (regle(c)) {
            case Manque::requis: return false;
            case Manque::valeur:
                if constexpr (!std::same_as<std::remove_cvref_t<decltype(c.valeur_manquante)>,
                                            std::monostate>)
                    sortie_.*c.membre = M(c.valeur_manquante);
                return true;
            case Manque::defaut:
                if (!defauts_) defauts_.emplace(instance_par_defaut<T>());
                sortie_.*c.membre = (*defauts_).*c.membre;
                return true;
            case Manque::herite:  // an optional member without a rule: absent
                if constexpr (est_optionnel<M>) sortie_.*c.membre = std::nullopt;
                return true;
        }
        return false;
    }

    template <class C>
    Manque regle(const C& c) const {
        if (c.manque != Manque::herite) return c.manque;
        if (options_.manquants_par_defaut) return Manque::defaut;
        return est_optionnel<typename C::Membre> ? Manque::herite : Manque::requis;
    }

    bool echouer(Erreur<ErreurJson> e) {
        echec_ = std::move(e);
        return false;
    }

    const Valeur& v_;
    const Contexte& contexte_;
    const OptionsRecord options_ = options_record(static_cast<const T*>(nullptr));
    const decltype(champs_de<T>()) champs_ = champs_de<T>();
    T sortie_{};
    std::optional<T> defauts_;
    std::optional<Erreur<ErreurJson>> echec_;
};

}  // namespace detail

template <Record T>
struct Convertisseur<T> {
    static Resultat<T, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        return detail::LectureRecord<T>(v, contexte).lire();
    }
    static Valeur ecrire(const T& record) {
        Valeur objet = Valeur::object();
        std::apply(
            [&](const auto&... c) {
                (
                    [&] {
                        const auto& membre = record.*c.membre;
                        if (c.omis_si_vide_ && detail::est_vide(membre)) return;
                        objet.emplace(std::string(c.cle), json::valeur(membre));
                    }(),
                    ...);
            },
            detail::champs_de<T>());
        return objet;
    }
};

}  // namespace quorlin::commun::json
