#pragma once
// The one nesting bound of every JSON that comes from outside (services, the page, peers, files).
// nlohmann reads without recursion, but copying, writing or comparing the value it built recurses
// once per level: a reply of a few megabytes of "[" would exhaust the stack long after it was
// read. Header-only, so that the end-to-end library, which links nothing of ours, reads with it
// too.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::commun::json {

// Deepest nesting of arrays and objects accepted in a text; the next opening bracket is refused.
inline constexpr std::size_t PROFONDEUR_MAX = 127;

// Whether one more array or object may open inside `ouverts` open ones.
constexpr bool ouverture_permise(std::size_t ouverts) { return ouverts < PROFONDEUR_MAX; }

namespace detail {

// nlohmann's own value builder, stopped at the first opening bracket past the bound.
template <class J>
class ConstructeurBorne {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit ConstructeurBorne(J& racine) : dom_(racine, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t n) { return ouvrir() && dom_.start_object(n); }
    bool key(string_t& v) { return dom_.key(v); }
    bool end_object() {
        --ouverts_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return ouvrir() && dom_.start_array(n); }
    bool end_array() {
        --ouverts_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool ouvrir() {
        if (!ouverture_permise(ouverts_)) return false;
        ++ouverts_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::size_t ouverts_ = 0;
};

}  // namespace detail

// One JSON value read from outside text with nlohmann's grammar (white space around it, nothing
// after it), nesting bounded; nothing when the text is not such a value.
template <class J = nlohmann::json>
std::optional<J> analyser_borne(std::string_view texte) {
    J racine;
    detail::ConstructeurBorne<J> constructeur(racine);
    if (!J::sax_parse(texte.begin(), texte.end(), &constructeur, J::input_format_t::json, true, false))
        return std::nullopt;
    return racine;
}

}  // namespace quorlin::commun::json
