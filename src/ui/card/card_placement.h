#pragma once

// Two sections of the device card about assemblies: where the device stands now and has stood ("Где
// стоит"), and what stands inside it now ("Что стоит сейчас"). They show what the card loaded and call
// the card's actions.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/register.h"

class QVBoxLayout;

namespace norvane {

// What both sections show, read in one go.
struct PlacementData {
    std::vector<Device> parentChain;
    std::optional<AssemblyMembership> currentMembership;
    std::vector<ProjectReach> reach;
    std::vector<PlacementPeriod> placements;
    std::vector<CompositionEntry> composition;

    // Blocking: on the register's worker.
    static PlacementData load(Register& reg, const std::string& deviceId);
};

struct PlacementActions {
    std::function<void(const std::string& deviceId)> openDevice;
    std::function<void(const std::string& projectId)> openProject;
    std::function<void()> install;
    std::function<void()> replace;
    std::function<void()> remove;
    // Absent on an archived card.
    std::function<void()> installHere;
};

// "name" or "name · code".
QString projectLabel(const Project& project);

class CardPlacement : public QWidget {
  public:
    explicit CardPlacement(PlacementActions actions, QWidget* parent = nullptr);
    void display(const Device& device, const PlacementData& data, bool archived);

  private:
    void addPath(const Device& device, const PlacementData& data);
    void addButtons(bool standsSomewhere);
    void addPeriods(const std::vector<const PlacementPeriod*>& periods, bool doubtful, const QString& prefix);

    PlacementActions actions_;
    QVBoxLayout* layout_;
};

class CardComposition : public QWidget {
  public:
    explicit CardComposition(PlacementActions actions, QWidget* parent = nullptr);
    void display(const PlacementData& data, bool archived);

  private:
    PlacementActions actions_;
    QVBoxLayout* layout_;
};

}  // namespace norvane
