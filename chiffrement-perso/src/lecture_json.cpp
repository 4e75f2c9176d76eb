/*
 * Turns JSON text into a DOM from nlohmann's SAX events and returns nothing when the text is
 * malformed, nests too deeply or repeats a key outside the listed maps. Scalars and containers
 * alike go through placer_ptr, which puts them at the root, at the end of the open array or under
 * the last key read. Opening a container extends pile_ and chemin_, closing it shortens both, and
 * a handler that returns false ends the parse.
 */
#include "lecture_json.hpp"

#include "commun/json_profondeur.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quorlin::perso::lecture_json {

namespace {

using json = nlohmann::json;

// Builds the value as nlohmann's own DOM reader does, and fails on a repeated key.
class Constructeur : public nlohmann::json_sax<json> {
public:
    Constructeur(json& racine, const std::vector<Chemin>& dictionnaires)
        : racine_(racine), dictionnaires_(dictionnaires) {}

    bool null() override { return placer(nullptr); }
    bool boolean(bool v) override { return placer(v); }
    bool number_integer(number_integer_t v) override { return placer(v); }
    bool number_unsigned(number_unsigned_t v) override { return placer(v); }
    bool number_float(number_float_t v, const string_t&) override { return placer(v); }
    bool string(string_t& v) override { return placer(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // The size counts the containers already open, so the root is checked with 0, and the
        // check comes before anything is placed.
        if (!commun::json::ouverture_permise(pile_.size())) return false;
        entrer(placer_ptr(json::object()));
        return true;
    }
    bool key(string_t& v) override {
        // The first value is already stored when its key comes back, so contains sees it. In a
        // listed map the second value then replaces the first whole; two objects under one key are
        // not merged.
        if (pile_.back()->contains(v) &&
            std::find(dictionnaires_.begin(), dictionnaires_.end(), chemin_) == dictionnaires_.end())
            return false;
        cle_ = std::move(v);
        return true;
    }
    bool end_object() override { return sortir(); }
    bool start_array(std::size_t) override {
        if (!commun::json::ouverture_permise(pile_.size())) return false;
        entrer(placer_ptr(json::array()));
        return true;
    }
    bool end_array() override { return sortir(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    void entrer(json* conteneur) {
        // The root adds no step, so chemin_ stays one shorter than pile_: inside {"a":[{ it holds
        // "a", "[]". cle_ is still the key this container was placed under.
        if (!pile_.empty()) chemin_.push_back(pile_.back()->is_array() ? "[]" : cle_);
        pile_.push_back(conteneur);
    }
    bool sortir() {
        pile_.pop_back();
        if (!chemin_.empty()) chemin_.pop_back();
        return true;
    }
    template <class V>
    bool placer(V&& v) {
        placer_ptr(json(std::forward<V>(v)));
        return true;
    }
    json* placer_ptr(json v) {
        if (pile_.empty()) {
            racine_ = std::move(v);
            return &racine_;
        }
        json& parent = *pile_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& place = parent[cle_];
        place = std::move(v);
        return &place;
    }

    json& racine_;
    const std::vector<Chemin>& dictionnaires_;
    // The pointers stay valid because only the innermost container grows; an array that
    // reallocates moves elements that are already closed.
    std::vector<json*> pile_;
    Chemin chemin_;
    std::string cle_;
};

}  // namespace

std::optional<json> lire_json_strict(std::string_view texte, const std::vector<Chemin>& dictionnaires) {
    json racine;
    Constructeur constructeur(racine, dictionnaires);
    const bool ok = json::sax_parse(texte.begin(), texte.end(), &constructeur,
                                    json::input_format_t::json, true, false);
    if (!ok) return std::nullopt;
    return racine;
}

}  // namespace quorlin::perso::lecture_json
