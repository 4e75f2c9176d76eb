#pragma once
// Records read straight from JSON text, without building the text's value first: for a large
// reply of which only the records are kept, the value would be built, walked once and freed.
//
// `lire_direct<T>` answers what `lire<T>` answers for the same text: the same record, and a
// refusal where it refuses (every rule of `lire` holds: a key given twice at any depth, the
// nesting bound, a NUL or byte-order mark around the document...). A text it refuses is read
// again by `lire`, whose fault, worded and placed, is the answer: refusals are rare, and their
// wording stays in one place.
//
// It reads booleans, texts, integers, optionals, vectors and records read from an object; a
// record with more than 64 members or an array form, or another conversion, is read by `lire`.

#include "commun/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorlin::commun::json {

namespace detail {

// A scalar of the text, as the parser reports it; the text is the parser's, valid for the call.
struct Scalaire {
    enum class Sorte : std::uint8_t { nul, booleen, entier, naturel, reel, chaine };
    Sorte sorte = Sorte::nul;
    bool booleen = false;
    std::int64_t entier = 0;
    std::uint64_t naturel = 0;
    const std::string* chaine = nullptr;
};

struct PlanRecord;
struct PlanListe;

// What an object or an array opening at a place reads into: a record, a list, or neither when
// the place takes no such value.
struct Ouverture {
    const PlanRecord* record = nullptr;
    const PlanListe* liste = nullptr;
    void* cible = nullptr;
    bool illisibles_omis = false;
};

// How one type is read at a place that holds it.
struct PlanValeur {
    // False when the scalar is not of the type.
    bool (*scalaire)(void* cible, const Scalaire& s);
    // `frais`: the place was made just now, with the type's plain default.
    Ouverture (*ouvrir)(void* cible, bool objet, bool frais, bool illisibles_omis);
};

// Where the next value goes; no plan when it is skipped (a member the record does not list).
struct Place {
    const PlanValeur* plan = nullptr;
    void* cible = nullptr;
    bool frais = false;
    bool nul_absent = false;
    bool illisibles_omis = false;
};

inline constexpr std::size_t AUCUN_CHAMP = static_cast<std::size_t>(-1);

struct PlanRecord {
    // The member under `cle`, looked for from `depuis` on first (members mostly come in their
    // order); AUCUN_CHAMP for a key the record does not list.
    std::size_t (*rang)(std::string_view cle, std::size_t depuis);
    std::string_view (*cle)(std::size_t rang);
    Place (*place)(void* cible, std::size_t rang);
    // Gives a missing member its value; false when it is required.
    bool (*completer)(void* cible, std::size_t rang);
    std::uint64_t a_completer;  // the members whose absence `completer` must see
    bool cles_inconnues_refusees;
};

struct PlanListe {
    Place (*ajouter)(void* cible);
    void (*retirer_dernier)(void* cible);
};

// Reads `texte` into `racine`, a fresh value of the type `plan` reads; false when the text is
// refused (the value is then left half read).
bool lire_direct(std::string_view texte, const PlanValeur& plan, void* racine);

template <class T>
inline constexpr bool toujours_faux = false;

template <class T>
struct Direct {
    static_assert(toujours_faux<T>, "lire_direct ne lit pas ce type : lire<T> le lit");
};

template <class T>
const PlanValeur* plan_valeur() {
    static constexpr PlanValeur plan{&Direct<T>::scalaire, &Direct<T>::ouvrir};
    return &plan;
}

// A scalar type refuses every object and array.
struct SansConteneur {
    static Ouverture ouvrir(void*, bool, bool, bool) { return {}; }
};

template <>
struct Direct<bool> : SansConteneur {
    static bool scalaire(void* cible, const Scalaire& s) {
        if (s.sorte != Scalaire::Sorte::booleen) return false;
        *static_cast<bool*>(cible) = s.booleen;
        return true;
    }
};

template <>
struct Direct<std::string> : SansConteneur {
    static bool scalaire(void* cible, const Scalaire& s) {
        if (s.sorte != Scalaire::Sorte::chaine) return false;
        *static_cast<std::string*>(cible) = *s.chaine;
        return true;
    }
};

template <Entier T>
struct Direct<T> : SansConteneur {
    static bool scalaire(void* cible, const Scalaire& s) {
        if (s.sorte == Scalaire::Sorte::naturel && std::in_range<T>(s.naturel))
            *static_cast<T*>(cible) = static_cast<T>(s.naturel);
        else if (s.sorte == Scalaire::Sorte::entier && std::in_range<T>(s.entier))
            *static_cast<T*>(cible) = static_cast<T>(s.entier);
        else
            return false;
        return true;
    }
};

template <class T>
struct Direct<std::optional<T>> {
    static bool scalaire(void* cible, const Scalaire& s) {
        auto& o = *static_cast<std::optional<T>*>(cible);
        if (s.sorte == Scalaire::Sorte::nul) {
            o.reset();
            return true;
        }
        return plan_valeur<T>()->scalaire(&o.emplace(), s);
    }
    static Ouverture ouvrir(void* cible, bool objet, bool, bool illisibles_omis) {
        return plan_valeur<T>()->ouvrir(&static_cast<std::optional<T>*>(cible)->emplace(), objet, true,
                                        illisibles_omis);
    }
};

template <class T>
struct Direct<std::vector<T>> {
    static bool scalaire(void*, const Scalaire&) { return false; }
    static Ouverture ouvrir(void* cible, bool objet, bool, bool illisibles_omis) {
        if (objet) return {};
        static_cast<std::vector<T>*>(cible)->clear();
        static constexpr PlanListe plan{&ajouter, &retirer_dernier};
        return {nullptr, &plan, cible, illisibles_omis};
    }
    static Place ajouter(void* cible) {
        auto& liste = *static_cast<std::vector<T>*>(cible);
        return {plan_valeur<T>(), &liste.emplace_back(), true};
    }
    static void retirer_dernier(void* cible) { static_cast<std::vector<T>*>(cible)->pop_back(); }
};

template <Record T>
struct Direct<T> {
    static constexpr std::size_t N = nombre_champs<T>;
    static_assert(N <= 64, "lire_direct lit les records de 64 membres au plus");
    static_assert(options_record(static_cast<const T*>(nullptr)).tableau == FormeTableau::refusee,
                  "lire_direct ne lit pas la forme tableau d'un record");
    static constexpr bool DEFAUTS_PROPRES = requires(const T* r) { defauts(r); };

    static bool scalaire(void*, const Scalaire&) { return false; }

    static Ouverture ouvrir(void* cible, bool objet, bool frais, bool) {
        if (!objet) return {};
        // Every member starts at its missing value, as the members `lire` does not find.
        if (DEFAUTS_PROPRES || !frais) *static_cast<T*>(cible) = instance_par_defaut<T>();
        static const PlanRecord plan{&rang, &cle, &place, &completer, masque_a_completer(),
                                     options_record(static_cast<const T*>(nullptr)).cles_inconnues_refusees};
        return {&plan, nullptr, cible};
    }

    static std::size_t rang(std::string_view cle, std::size_t depuis) {
        const auto cles = cles_record<T>();
        for (std::size_t i = depuis; i < N; ++i)
            if (cles[i] == cle) return i;
        for (std::size_t i = 0; i < depuis && i < N; ++i)
            if (cles[i] == cle) return i;
        return AUCUN_CHAMP;
    }

    static std::string_view cle(std::size_t r) { return cles_record<T>()[r]; }

    static Place place(void* cible, std::size_t r) {
        static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Place (*)(void*), N>{&place_de<I>...};
        }(std::make_index_sequence<N>{});
        return table[r](cible);
    }

    static bool completer(void* cible, std::size_t r) {
        static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<bool (*)(void*), N>{&completer_de<I>...};
        }(std::make_index_sequence<N>{});
        return table[r](cible);
    }

private:
    static const auto& liste() {
        static const auto champs = champs_de<T>();
        return champs;
    }

    template <std::size_t I>
    static Place place_de(void* cible) {
        const auto& c = std::get<I>(liste());
        using M = typename std::decay_t<decltype(c)>::Membre;
        return {plan_valeur<M>(), &(static_cast<T*>(cible)->*c.membre), false, c.nul_absent_, c.illisibles_omis_};
    }

    // What `lire` gives a missing member: required, a value of its own, or what the record
    // starts with (its default instance, or nothing for an optional).
    template <class C>
    static Manque regle(const C& c) {
        if (c.manque != Manque::herite) return c.manque;
        if (options_record(static_cast<const T*>(nullptr)).manquants_par_defaut) return Manque::defaut;
        return est_optionnel<typename C::Membre> ? Manque::herite : Manque::requis;
    }

    template <std::size_t I>
    static bool completer_de(void* cible) {
        const auto& c = std::get<I>(liste());
        using M = typename std::decay_t<decltype(c)>::Membre;
        switch (regle(c)) {
            case Manque::requis: return false;
            case Manque::valeur:
                if constexpr (!std::same_as<std::remove_cvref_t<decltype(c.valeur_manquante)>, std::monostate>)
                    static_cast<T*>(cible)->*c.membre = M(c.valeur_manquante);
                return true;
            case Manque::defaut:
            case Manque::herite: return true;
        }
        return true;
    }

    static std::uint64_t masque_a_completer() {
        std::uint64_t masque = 0;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((masque |= (regle(std::get<I>(liste())) == Manque::requis ||
                         regle(std::get<I>(liste())) == Manque::valeur)
                            ? std::uint64_t{1} << I
                            : 0),
             ...);
        }(std::make_index_sequence<N>{});
        return masque;
    }
};

}  // namespace detail

// One strict JSON document read as a T straight from its text: what `lire<T>` answers.
template <class T>
Resultat<T, ErreurJson> lire_direct(std::string_view texte) {
    T lu{};
    if (detail::lire_direct(texte, *detail::plan_valeur<T>(), &lu)) return lu;
    return lire<T>(texte);
}

}  // namespace quorlin::commun::json
