// The backend of the index runs' crash-safety test: the backend process as `corvanti-backend` runs it
// (app::run: environment, start-up, the server), except that the batch embedding service never finds
// the machine busy, so that a test machine loaded with other work does not hold the child's runs back.

#include "app/app.hpp"
#include "app/services.hpp"

int main() {
  app::StartOptions options;
  options.embeddings = app::product_embed_options();
  options.embeddings->system_busy = [] { return false; };
  return app::run(std::move(options));
}
