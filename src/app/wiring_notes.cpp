// The notes route family: its one handler object, built once per router from the environment.
#include "app/wiring_notes.hpp"

#include "app/wiring_mail.hpp"
#include "notes/guide.hpp"
#include "sql/connect.hpp"
#include "web/notes/notes_routes.hpp"

namespace qv::app {

RouteFamily notesFamily() {
    return [](const Env& env) -> Result<std::vector<web::Registration>> {
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        web::NotesDeps deps;
        deps.store = env.store;
        deps.shell = *shell;
        deps.shellDeps = shellDeps(env);
        return web::notesRoutes(std::make_shared<const web::NotesHandler>(std::move(deps)));
    };
}

void installGuideNoteSeed() { sql::setSeedMarkdownGuideNote(&notes::SeedMarkdownGuideNote); }

}  // namespace qv::app
