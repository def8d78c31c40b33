// Whether a JSON value counts as set: present and none of null, false, 0 (or 0.0),
// "", [] and {}. Tunnel endpoint values, reply flags and chat contents follow it.
#pragma once

#include <nlohmann/json.hpp>

namespace nimbret {

template <class Json>
bool is_set(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.template get<bool>();
    case Json::value_t::number_integer: return v.template get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.template get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.template get<double>() != 0.0;
    case Json::value_t::string: return !v.template get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !v.empty();
    default: return true;
  }
}

}  // namespace nimbret
