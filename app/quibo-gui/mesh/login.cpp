// What the link logs in to nodes with: the secret from the credential store and the node ids it
// may log in to.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "clilog/clilog.h"
#include "cliconfig/keyring.h"
#include "quibo-gui/mesh/mesh.h"

namespace quibo::gui {

std::string meshLoginSecret() {
  if (!qEnvironmentVariableIsEmpty("QUIBO_NO_KEYRING")) return std::string(sensormesh::defaultLoginPassword);
  Result<std::string> s = cliconfig::WithKeyringTimeout(
      [] { return cliconfig::keyringGet(cliconfig::kKeyringService, kMeshLoginUser); });
  if (!s || s->empty()) return std::string(sensormesh::defaultLoginPassword);
  return *s;
}

std::vector<std::string> parseMeshLoginNodes(const std::string& text) {
  std::vector<std::string> out;
  for (const QString& part : QString::fromStdString(text).split(QLatin1Char(','))) {
    const QString id = part.trimmed().toLower();
    if (!id.isEmpty()) out.push_back(id.toStdString());
  }
  return out;
}

void applyMeshLoginNodes() {
  std::vector<std::string> ids =
      parseMeshLoginNodes(qEnvironmentVariable("QUIBO_MESH_LOGIN_NODES").toStdString());
  if (ids.empty()) {
    clilog::Log("[mesh] warn: QUIBO_MESH_LOGIN_NODES is empty — no node logins (telemetry "
                "requests still go out)");
  }
  sensormesh::SetLoginAllowList(std::move(ids));
}

}  // namespace quibo::gui
