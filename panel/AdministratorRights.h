// The administrator check and the elevation, as one service of two calls:
// the window implements it (it asks the user and restarts the panel) and
// ServiceControl receives it, so neither reaches into the other and a click
// is checked once, by the start or stop it asks for.
#pragma once

namespace tarnwall::panel {

class AdministratorRights {
 public:
  virtual ~AdministratorRights() = default;
  // The result of the administrator check, fixed when the panel started.
  virtual bool hasAdministratorRights() const = 0;
  // True when the caller may go ahead now; false when it must not (the user
  // declined, or the panel restarts with the rights). GUI thread only.
  virtual bool requireAdministrator() = 0;
};

}  // namespace tarnwall::panel
