// The radio provisioning card on the window's node model: prompt and form, the two-step apply,
// the beacon line, the interval, following the radio, and the guards on a link that is down or
// a queue that is full.
#include "mesh_provision_fixture.h"

namespace quibo::gui::testing {
namespace {

const Bytes kWorkedFrame = sensormesh::CmdSetRadioParams(869.525, 250, 11, 5);

TEST_F(MeshProvision, PromptUntilTheRadioReportsThenTheLiveForm) {
  connected();
  showCard();
  EXPECT_EQ(card->shown(), "prompt");
  EXPECT_TRUE(part("provisionPrompt"));
  shot("mesh-provision-prompt");

  radioReports({});
  // The card's own once-a-second check brings the form.
  ASSERT_TRUE(eventually([&] {
    settle();
    return card->shown() == "form";
  }));
  // The prompt goes by deleteLater; the tick that swapped it may have come in the last pass.
  settle();
  EXPECT_FALSE(part("provisionPrompt"));
  EXPECT_EQ(liveLine(), QStringLiteral("869.525 MHz · BW 250 · SF 11 · CR 4/5 · 8s"));
  EXPECT_EQ(part<QComboBox>("provisionFreq")->currentText(), QStringLiteral("EU 868 · 869.525"));
  EXPECT_EQ(part<QComboBox>("provisionBW")->currentText(), QStringLiteral("250"));
  EXPECT_EQ(part<QComboBox>("provisionSF")->currentText(), QStringLiteral("11"));
  EXPECT_EQ(part<QComboBox>("provisionCR")->currentText(), QStringLiteral("4/5"));
  EXPECT_EQ(part<QLineEdit>("provisionInterval")->text(), QStringLiteral("8"));
  // Selecting the live values ran no handler: nothing counts as edited.
  EXPECT_EQ(changeRows(), 0);
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply"));
  EXPECT_FALSE(applyButton()->isEnabled());
  EXPECT_FALSE(part("provisionReset"));
  shot("mesh-provision-form");
}

TEST_F(MeshProvision, SpreadingFactorNeedsTwoTapsThenSendsTheFrame) {
  connected();
  radioReports({});
  showCard();
  choose("provisionSF", QStringLiteral("9"));
  EXPECT_EQ(changeRows(), 1);
  EXPECT_TRUE(warning().startsWith(QStringLiteral("Changes the LoRa modulation (SF/BW/CR).")));
  EXPECT_EQ(warningStroke(), QStringLiteral("amber"));
  EXPECT_EQ(applyLabel(), QStringLiteral("Confirm change & apply"));
  EXPECT_EQ(applyButton()->property("emphasis").toString(), QStringLiteral("high"));
  shot("mesh-provision-amber");

  clickApply();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(warning().endsWith(QStringLiteral("(a split mesh). Confirm to proceed.")));
  EXPECT_EQ(warningStroke(), QStringLiteral("danger"));
  EXPECT_EQ(applyLabel(), QStringLiteral("Confirm change & apply"));
  EXPECT_EQ(applyButton()->property("emphasis").toString(), QStringLiteral("danger"));
  shot("mesh-provision-armed");

  clickApply();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], sensormesh::CmdSetRadioParams(869.525, 250, 9, 5));
  EXPECT_EQ(sent[0].size(), 14u);
  EXPECT_EQ(applyLabel(), QStringLiteral("Applied ✓"));
  EXPECT_TRUE(applyButton()->isEnabled());
  EXPECT_EQ(changeRows(), 0);  // the applied values are the live ones now
  EXPECT_FALSE(part("provisionWarning"));
  // The readout keeps the values read when the form was built.
  EXPECT_EQ(liveLine(), QStringLiteral("869.525 MHz · BW 250 · SF 11 · CR 4/5 · 8s"));
  shot("mesh-provision-applied");
  clickApply();  // nothing to apply
  EXPECT_EQ(sent.size(), 1u);

  ASSERT_EQ(timers.size(), 1u);
  runTimer(0);
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply"));
  EXPECT_FALSE(applyButton()->isEnabled());
}

TEST_F(MeshProvision, CodingRateAloneAppliesAtOnceWithoutWarning) {
  connected();
  radioReports({});
  showCard();
  choose("provisionCR", QStringLiteral("4/7"));
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply (1)"));
  EXPECT_FALSE(part("provisionWarning"));
  clickApply();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], sensormesh::CmdSetRadioParams(869.525, 250, 11, 7));
}

TEST_F(MeshProvision, BeaconGetsTheTextLineAndKeepsItsChanges) {
  connected();
  radioReports({});
  showCard();
  tap("provisionTarget-beacon");
  EXPECT_TRUE(part("provisionTarget-beacon")->property("current").toBool());
  choose("provisionFreq", QStringLiteral("EU 868 · 868.1"));
  EXPECT_TRUE(warning().startsWith(QStringLiteral("Gateway-only: radio params do NOT propagate")));
  EXPECT_EQ(warningStroke(), QStringLiteral("amber"));
  EXPECT_EQ(applyLabel(), QStringLiteral("Confirm change & apply"));
  shot("mesh-provision-beacon");

  clickApply();
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply (1)"));
  EXPECT_EQ(applyButton()->property("emphasis").toString(), QStringLiteral("high"));
  EXPECT_EQ(warningStroke(), QStringLiteral("amber"));
  clickApply();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0]), "set radio 868.1,250,11,5\r\n");
  // The gateway is unchanged: the change stays listed and asks for confirmation again.
  EXPECT_EQ(changeRows(), 1);
  runTimer(0);
  EXPECT_EQ(applyLabel(), QStringLiteral("Confirm change & apply"));
}

TEST_F(MeshProvision, IntervalThirtySetsThePollPeriod) {
  connected();
  radioReports({});
  showCard();
  typeInterval(QStringLiteral("30"));
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply (1)"));
  clickApply();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], kWorkedFrame);  // the unchanged radio values
  EXPECT_EQ(sensormesh::PollInterval(), std::chrono::seconds(30));
  EXPECT_EQ(meshPollSeconds, 30);
}

TEST_F(MeshProvision, ResetToLiveSelectsTheLiveValues) {
  connected();
  radioReports({});
  showCard();
  choose("provisionSF", QStringLiteral("12"));
  choose("provisionBW", QStringLiteral("62.5"));
  typeInterval(QStringLiteral("45"));
  EXPECT_EQ(changeRows(), 3);
  tap("provisionReset");
  EXPECT_EQ(changeRows(), 0);
  EXPECT_EQ(part<QComboBox>("provisionSF")->currentText(), QStringLiteral("11"));
  EXPECT_EQ(part<QComboBox>("provisionBW")->currentText(), QStringLiteral("250"));
  EXPECT_EQ(part<QLineEdit>("provisionInterval")->text(), QStringLiteral("8"));
  EXPECT_FALSE(applyButton()->isEnabled());
}

// A second apply within the mark's time keeps its own full time: the first apply's reset finds
// a newer apply and leaves the mark.
TEST_F(MeshProvision, SecondApplyIsNotCutShort) {
  connected();
  radioReports({});
  showCard();
  choose("provisionCR", QStringLiteral("4/7"));
  clickApply();
  choose("provisionCR", QStringLiteral("4/8"));
  clickApply();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(timers.size(), 2u);
  runTimer(0);
  EXPECT_EQ(applyLabel(), QStringLiteral("Applied ✓"));
  runTimer(1);
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply"));
}

// The radio reports other parameters (another radio, or one retuned elsewhere): the form follows
// it instead of keeping the first record's values, and a pending edit is dropped with it.
TEST_F(MeshProvision, FormFollowsTheRadio) {
  connected();
  radioReports({});
  showCard();
  choose("provisionCR", QStringLiteral("4/8"));
  ASSERT_EQ(changeRows(), 1);
  mf::SelfInfoSpec other;
  other.key = mf::KeyOf(0x77, 0x66, 0x55);
  other.freqKHz = 915000;
  other.bwHz = 125000;
  other.sf = 9;
  other.cr = 6;
  radioReports(other);
  sync();
  EXPECT_EQ(liveLine(), QStringLiteral("915 MHz · BW 125 · SF 9 · CR 4/6 · 8s"));
  EXPECT_EQ(part<QComboBox>("provisionFreq")->currentText(), QStringLiteral("US 915 · 915.0"));
  EXPECT_EQ(part<QComboBox>("provisionCR")->currentText(), QStringLiteral("4/6"));
  EXPECT_EQ(changeRows(), 0);
  // A coding-rate edit now carries this radio's values.
  choose("provisionCR", QStringLiteral("4/5"));
  clickApply();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], sensormesh::CmdSetRadioParams(915, 125, 9, 5));
  // The same record again: the form (with its applied mark) stays, though apply moved its live
  // values away from the record.
  sync();
  EXPECT_EQ(applyLabel(), QStringLiteral("Applied ✓"));
}

// With no link the command would wait in the queue for whichever radio connects next.
TEST_F(MeshProvision, ApplyOnlyWhileConnected) {
  connected(false);
  radioReports({});
  showCard();
  ASSERT_EQ(card->shown(), "form");
  choose("provisionCR", QStringLiteral("4/7"));
  EXPECT_EQ(applyLabel(), QStringLiteral("Apply (1)"));
  EXPECT_FALSE(applyButton()->isEnabled());
  shot("mesh-provision-disconnected");
  clickApply();
  EXPECT_TRUE(sent.empty());

  connected(true);
  sync();
  EXPECT_TRUE(applyButton()->isEnabled());
  EXPECT_EQ(changeRows(), 1);  // the edit survived the check
  connected(false);
  sync();
  EXPECT_FALSE(applyButton()->isEnabled());
}

// A queue that never drains: the apply says so and changes neither the live values nor the poll
// interval.
TEST_F(MeshProvision, FullQueueShowsNotSent) {
  realSend = true;
  connected();
  radioReports({});
  showCard();
  int filled = 0;
  while (sensormesh::Send(sensormesh::cmdGetBattery())) ++filled;
  ASSERT_EQ(filled, 64);
  choose("provisionCR", QStringLiteral("4/7"));
  typeInterval(QStringLiteral("30"));
  clickApply();
  QLabel* notSent = part<QLabel>("provisionNotSent");
  ASSERT_TRUE(notSent);
  EXPECT_EQ(notSent->text(), QStringLiteral("Not sent — command queue full"));
  EXPECT_NE(applyLabel(), QStringLiteral("Applied ✓"));
  EXPECT_EQ(changeRows(), 2);
  EXPECT_EQ(sensormesh::PollInterval(), std::chrono::seconds(8));
  EXPECT_EQ(meshPollSeconds, 8);
  EXPECT_TRUE(timers.empty());
  shot("mesh-provision-not-sent");

  // Once the queue has room the same apply goes out.
  (void)sensormesh::outbound().Drain();
  clickApply();
  EXPECT_FALSE(part("provisionNotSent"));
  EXPECT_EQ(applyLabel(), QStringLiteral("Applied ✓"));
  const std::vector<Bytes> out = sensormesh::outbound().Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], sensormesh::CmdSetRadioParams(869.525, 250, 11, 7));
  EXPECT_EQ(sensormesh::PollInterval(), std::chrono::seconds(30));
}

TEST_F(MeshProvision, LiveFrequencyZeroKeepsApplyDisabled) {
  connected();
  mf::SelfInfoSpec zero;
  zero.freqKHz = 0;
  radioReports(zero);
  showCard();
  EXPECT_EQ(part<QComboBox>("provisionFreq")->currentIndex(), -1);
  EXPECT_EQ(part<QComboBox>("provisionFreq")->count(), 14);
  choose("provisionSF", QStringLiteral("9"));
  choose("provisionCR", QStringLiteral("4/8"));
  typeInterval(QStringLiteral("20"));
  EXPECT_EQ(changeRows(), 3);
  EXPECT_FALSE(applyButton()->isEnabled());
  clickApply();
  EXPECT_TRUE(sent.empty());
  choose("provisionFreq", QStringLiteral("EU 868 · 868.3"));
  EXPECT_TRUE(applyButton()->isEnabled());
  EXPECT_EQ(applyLabel(), QStringLiteral("Confirm change & apply"));
}

TEST_F(MeshProvision, BandChangeNamesBothBands) {
  connected();
  mf::SelfInfoSpec s;
  s.freqKHz = 868100;
  radioReports(s);
  showCard();
  choose("provisionFreq", QStringLiteral("US 915 · 915.0"));
  EXPECT_EQ(warning(), QStringLiteral("Band change: EU 868 → US 915. Every beacon/repeater stays on "
                                      "EU 868 and stops being heard until each is reconfigured "
                                      "onto the new band."));
  EXPECT_EQ(applyLabel(), QStringLiteral("Confirm change & apply"));
  // A new bandwidth keeps an armed confirmation; a new frequency clears it.
  clickApply();
  choose("provisionBW", QStringLiteral("125"));
  EXPECT_EQ(warningStroke(), QStringLiteral("danger"));
  choose("provisionFreq", QStringLiteral("US 915 · 902.3"));
  EXPECT_EQ(warningStroke(), QStringLiteral("amber"));
}

// The card in the mesh tab: built by the column's hook, its edits gone after a tab switch.
TEST_F(MeshProvision, TabSwitchDropsTheEdits) {
  connected();
  radioReports({});
  signedIn("proxy");
  showWindow();
  ui->showTab("mesh");
  settle();
  auto* c = win->findChild<meshProvisionWidget*>(QStringLiteral("meshProvision"));
  ASSERT_TRUE(c);
  card = c;
  ASSERT_EQ(card->shown(), "form");
  choose("provisionCR", QStringLiteral("4/8"));
  ASSERT_EQ(changeRows(), 1);
  ui->showTab("relay");
  settle();
  ui->showTab("mesh");
  settle();
  card = win->findChild<meshProvisionWidget*>(QStringLiteral("meshProvision"));
  ASSERT_TRUE(card);
  EXPECT_EQ(changeRows(), 0);
  EXPECT_EQ(part<QComboBox>("provisionCR")->currentText(), QStringLiteral("4/5"));
}

}  // namespace
}  // namespace quibo::gui::testing
