#pragma once
// The reply classifier's model, served by the shared AI engine: the engine for the waitingOn
// use (the cloud where the user allowed it for this account and mail, else the model server on
// this computer), asked with the reply-expectation prompt and schema.

#include "api/hygiene/reply_classifier.hpp"
#include "intel/intel.hpp"
#include "platform/runtime.hpp"

#include <memory>

namespace wh::api {

std::shared_ptr<ReplyExpectationModel> make_ai_reply_model(platform::Runtime& runtime,
                                                           intel::IntelPtr intel);

} // namespace wh::api
