// The stand-in Hollerwire 3 client with the bot's plug-in. See standin_app.h.
#include "process_facts.h"
#include "standin_app.h"

int main(int argc, char** argv) {
    // Before anything opens a descriptor, so leaked ones are seen as they came.
    nlohmann::json facts = standin::CollectProcessFacts();
    return standin::RunStandin(argc, argv, std::move(facts));
}
