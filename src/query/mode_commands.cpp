// SET MODE and the sampler's keys of SHOW INFO.
#include "query/query_engine.h"

namespace velmor::query {

void QueryEngine::add_sampler_status(std::map<std::string, std::string>& /*status*/) const {}

void QueryEngine::set_mode(const ParsedQuery& /*query*/, QueryResult& result) {
    result.message = "Adaptive sampler not configured";
}

}  // namespace velmor::query
