/*
 * Checks which search answers a SearchState accepts, how pages grow, how compositions unfold into
 * rows and which message replaces an empty result. The fixture gives every test its own database,
 * register and state; cards are written through Operations and read back through the register. A
 * search goes from a gesture such as setText to readSearch and then apply, after which rows,
 * totals and flags are read from the state. A composition goes from toggle, which names the device
 * to load, to readComposition and applyComposition. Since reading and applying are separate steps,
 * a test can change the state between them.
 */
#include "ui/search/search_state.h"

#include <gtest/gtest.h>

#include "data/app_database.h"
#include "domain/operations.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// The home screen's state driven as the screen drives it, without widgets: every gesture gives a request,
// the test reads it from a real register and hands the answer back when it likes.
class SearchStateTest : public ::testing::Test {
  protected:
    // Writes to the same database the register reads. The returned Device carries the id from
    // which row paths are built.
    Device device(const std::string& name, const std::string& code = {}) {
        return Operations(fixture.db())
            .createDevice(name, code, std::nullopt, std::nullopt, ManufacturedDate());
    }
    // Reads without touching the state, so an answer can be held back and applied after further
    // gestures.
    SearchAnswer read(const SearchRequest& request) { return readSearch(reg, request); }
    // Reads and applies in one step; false means that the state dropped the answer.
    bool answer(const SearchRequest& request) { return state.apply(request, read(request)); }
    // Keeps the order of the rows, so comparing the result checks their order as well as their
    // presence.
    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const SearchRow& row : state.rows()) result.push_back(row.path);
        return result;
    }
    // toggle gives an id only when it opens a row, so this must be called on a closed one.
    // ASSERT_TRUE leaves just this helper; the calling test runs on after a failure.
    void openComposition(const std::string& path) {
        std::optional<std::string> load = state.toggle(path);
        ASSERT_TRUE(load.has_value());
        state.applyComposition(path, readComposition(reg, *load));
    }

    // The order matters: the register is built from the fixture's database, and members are
    // destroyed in reverse, so the database outlives the register.
    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    SearchState state;
};

TEST_F(SearchStateTest, AnAnswerAppliesOnlyWhileTextFlagAndFilterObjectAreThoseOfItsRequest) {
    device("Плата", "10.0001");
    device("Блок", "21.0005");
    SearchRequest first = state.setText("1");
    SearchRequest second = state.setText("10");
    // The answer for "1" arrives after "10" was typed: dropped, and the state still waits.
    EXPECT_FALSE(answer(first));
    EXPECT_TRUE(state.loading());
    EXPECT_TRUE(answer(second));
    // Only the code 10.0001 contains "10"; 21.0005 does not.
    EXPECT_EQ(state.total(), 1);
    EXPECT_FALSE(state.loading());

    struct Case {
        const char* gesture;
        std::function<SearchRequest(SearchState&)> change;
    };
    const std::vector<Case> changes = {
        {"another text", [](SearchState& s) { return s.setText("2"); }},
        {"the archive flag", [](SearchState& s) { return s.setArchived(true); }},
        // An equal filter is still another object.
        {"an equal filter", [](SearchState& s) { return s.setFilter(DeviceFilter()); }},
    };
    for (const Case& c : changes) {
        SCOPED_TRACE(c.gesture);
        SearchState fresh;
        SearchRequest before = fresh.setText("1");
        // The new request is discarded, as the gesture's effect on the state is enough to make the
        // earlier request outdated.
        c.change(fresh);
        EXPECT_FALSE(fresh.apply(before, read(before)));
        // A late failure is refused like a late answer, otherwise an abandoned search would put
        // its error over the current one.
        EXPECT_FALSE(fresh.fail(before, "Поиск не выполнен"));
        EXPECT_FALSE(fresh.failure().has_value());
    }
}

TEST_F(SearchStateTest, PagesGrowByThePageSizeAndNewInputsStartAgainAtTheTop) {
    // Starting at 1000 keeps every number at four digits, 1000 to 1249, so text order and numeric
    // order agree.
    for (int index = 0; index < 250; ++index) device("Датчик " + std::to_string(1000 + index));
    SearchRequest first = state.setText("");
    ASSERT_TRUE(answer(first));
    // Taking the flag also clears it: the first call gives true, the second false, so one new
    // result scrolls the list once.
    EXPECT_TRUE(state.takeScrollToTop());
    EXPECT_FALSE(state.takeScrollToTop());
    EXPECT_EQ(state.results().size(), 100u);
    EXPECT_EQ(state.total(), 250);
    EXPECT_EQ(state.shownText(), "Показано 100 из 250.");
    // The next page is the smaller of the page size and the rows left: 250 - 100 leaves 150, so
    // 100; after the second page 50 are left, so 50.
    EXPECT_EQ(state.moreCount(), 100);

    ASSERT_TRUE(answer(state.showMore()));
    EXPECT_FALSE(state.takeScrollToTop());  // another page keeps the place
    EXPECT_EQ(state.moreCount(), 50);
    ASSERT_TRUE(answer(state.showMore()));
    EXPECT_EQ(state.results().size(), 250u);
    EXPECT_FALSE(state.hasMore());

    // A page size of 50 starts again with 50 rows, at the top.
    ASSERT_TRUE(answer(state.setPageSize(50)));
    EXPECT_EQ(state.results().size(), 50u);
    EXPECT_TRUE(state.takeScrollToTop());
    EXPECT_EQ(state.moreCount(), 50);
    // A text, then the cleared text: each begins at one page and at the top.
    for (const char* text : {"Датчик 11", ""}) {
        SCOPED_TRACE(text);
        // Raises the limit from 50 to 100 first, so that finding 50 afterwards proves the new text
        // reset it.
        ASSERT_TRUE(answer(state.showMore()));
        ASSERT_TRUE(answer(state.setText(text)));
        EXPECT_EQ(state.limit(), 50);
        EXPECT_TRUE(state.takeScrollToTop());
    }
}

TEST_F(SearchStateTest, CompositionsOpenInPlaceStayOpenForTheSameInputsAndCloseWithNewOnes) {
    Operations operations(fixture.db());
    Device rack = device("Стойка", "50.0001");
    Device cell = device("Ячейка", "50.0002");
    Device board = device("Плата", "50.0003");
    operations.install(cell.id, rack.id, "A1");
    operations.install(board.id, cell.id, std::nullopt);
    ASSERT_TRUE(answer(state.setText("Стойка")));
    ASSERT_EQ(state.rows().size(), 1u);
    EXPECT_TRUE(state.rows()[0].hasChildren);

    openComposition(rack.id);
    // A row's path is the chain of device ids from the found device down, joined by "/". The cell
    // has a row to open only after the rack's children were applied.
    const std::string cellPath = rack.id + "/" + cell.id;
    openComposition(cellPath);
    EXPECT_EQ(paths(), (std::vector<std::string>{rack.id, cellPath, cellPath + "/" + board.id}));
    EXPECT_EQ(state.rows()[1].depth, 1);
    EXPECT_EQ(state.rows()[1].slotLabel, std::optional<std::string>("A1"));
    EXPECT_EQ(state.rows()[2].depth, 2);

    // The same inputs again (a synchronisation ended) read every open composition afresh, in order.
    SearchRequest again = state.rerun();
    // The request lists device ids, not paths, with the parent before its child.
    EXPECT_EQ(again.reopen, (std::vector<std::string>{rack.id, cell.id}));
    EXPECT_FALSE(again.fresh);
    ASSERT_TRUE(answer(again));
    EXPECT_EQ(paths().size(), 3u);

    // Closing keeps the children; a filter change closes everything.
    EXPECT_EQ(state.toggle(rack.id), std::nullopt);
    EXPECT_EQ(paths(), std::vector<std::string>{rack.id});
    // Opening the rack again asks for its composition once more, although it was loaded before.
    EXPECT_EQ(state.toggle(rack.id), std::optional<std::string>(rack.id));
    SearchRequest filtered = state.setFilter(DeviceFilter());
    EXPECT_TRUE(filtered.reopen.empty());
    ASSERT_TRUE(answer(filtered));
    // Asks about the nested path directly, since a closed parent would hide that row whether or
    // not it was still marked open.
    EXPECT_FALSE(state.isExpanded(cellPath));
}

TEST_F(SearchStateTest, ACompositionOpenedWhileASearchReadsKeepsItsChildrensFacts) {
    Operations operations(fixture.db());
    Device rack = device("Стойка", "51.0001");
    Device cell = device("Ячейка", "51.0002");
    operations.install(cell.id, rack.id, "B1");
    // Gives the cell a child of its own, without which hasChildren could not be expected to be
    // true below.
    operations.install(device("Плата", "51.0003").id, cell.id, std::nullopt);
    ASSERT_TRUE(answer(state.setText("Стойка")));
    // Nothing is open yet, so this request names no composition and its answer brings nothing
    // about the cell.
    SearchRequest running = state.rerun();
    SearchAnswer late = read(running);
    openComposition(rack.id);
    ASSERT_TRUE(state.apply(running, std::move(late)));
    // The rack and the cell; the board stays unlisted because the cell itself is closed.
    ASSERT_EQ(state.rows().size(), 2u);
    ASSERT_NE(state.rows()[1].info, nullptr);
    EXPECT_TRUE(state.rows()[1].info->path.has_value());
    EXPECT_TRUE(state.rows()[1].hasChildren);
}

TEST_F(SearchStateTest, AChainIsListedTwelveLevelsDeepAndNoFurther) {
    Operations operations(fixture.db());
    std::vector<Device> chain{device("Уровень 0", "60.0000")};
    // Fifteen devices in a line, each installed in the one before, so the chain is longer than the
    // listing may go.
    for (int level = 1; level <= 14; ++level) {
        chain.push_back(device("Уровень " + std::to_string(level), "60.00" + std::to_string(10 + level)));
        operations.install(chain.back().id, chain[std::size_t(level - 1)].id, std::nullopt);
    }
    // Finds the root alone: "Уровень 10" contains "Уровень 1" but not "Уровень 0".
    ASSERT_TRUE(answer(state.setText("Уровень 0")));
    std::string path = chain[0].id;
    // Opens one row more than the limit allows to unfold: the last pass opens the row at
    // maximumDepth, whose loaded child must not be listed. Depths 0 to maximumDepth give
    // maximumDepth + 1 rows.
    for (int level = 0; level <= SearchState::maximumDepth; ++level) {
        openComposition(path);
        path += "/" + chain[std::size_t(level + 1)].id;
    }
    ASSERT_EQ(state.rows().size(), std::size_t(SearchState::maximumDepth + 1));
    const SearchRow& deepest = state.rows().back();
    EXPECT_EQ(deepest.depth, SearchState::maximumDepth);
    EXPECT_TRUE(deepest.hasChildren);  // its control shows, its children never do
}

TEST_F(SearchStateTest, TheBodyAndItsMessageFollowTheInputs) {
    EXPECT_EQ(state.body(), SearchBody::waiting);
    struct Case {
        const char* text;
        bool archived;
        bool filtered;
        const char* message;
        bool create;
    };
    // The register holds no cards here, so each search comes back empty and only the inputs choose
    // the message. A single space counts as text and is quoted as typed, and the archive does not
    // offer to create a card.
    const std::vector<Case> cases = {
        {"", false, false, "Локальная база пуста — загрузите выгрузку сервера.", false},
        {"нет", false, false, "Ничего не найдено по запросу «нет».", true},
        {" ", false, false, "Ничего не найдено по запросу « ».", true},
        {"", true, false, "В архиве пока ничего нет.", false},
        {"нет", true, false, "В архиве ничего не найдено по запросу «нет».", false},
        {"нет", false, true,
         "Ничего не найдено с выбранными фильтрами по запросу «нет». Поиск по тексту идёт по всем карточкам: "
         "сбросьте фильтры.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SearchState shown;
        shown.setText(c.text);
        shown.setArchived(c.archived);
        DeviceFilter::Changes changes;
        if (c.filtered) changes.technicalStatus = std::string("faulty");
        // The filter is set last, so this request carries the text and the archive flag as well;
        // the two earlier requests are outdated by then. With no changes the copy equals the
        // default filter.
        SearchRequest request = shown.setFilter(DeviceFilter().copyWith(changes));
        ASSERT_TRUE(shown.apply(request, readSearch(reg, request)));
        EXPECT_EQ(shown.body(), SearchBody::message);
        EXPECT_EQ(shown.message(), QString::fromUtf8(c.message));
        EXPECT_EQ(shown.offersCreate(), c.create);
    }
}

}  // namespace
}  // namespace norvane
