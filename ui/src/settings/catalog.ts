// The settings screen's catalogue: every row, the ten categories that group them, and the
// rules that pick the groups shown for a category, a detail level or a search.
import { stripContext } from "../lib/i18n/grammar";
import { textKey } from "../lib/i18n/i18n.svelte";
import { matchesAny } from "../lib/search/fuzzy";

export type RowId =
  | "language"
  | "startMode"
  | "resume"
  | "defaultPlayer"
  | "autoplayNext"
  | "rememberWindow"
  | "autoplayDelay"
  | "backup"
  | "hwdec"
  | "enhance"
  | "eq"
  | "normalizeVolume"
  | "keepPitch"
  | "autoSubtitles"
  | "subStyle"
  | "subDict"
  | "nowMode"
  | "nowArt"
  | "subtitleScale"
  | "theme"
  | "keymap"
  | "wheel"
  | "seekStep"
  | "seekStepMore"
  | "keyList"
  | "kboxApiKey"
  | "opensubtitlesApiKey"
  | "liveClick"
  | "radioFavorites"
  | "onlineVideo"
  | "storageUsage"
  | "clearHistory"
  | "version"
  | "author"
  | "download"
  | "engine"
  | "logFolder";

export interface SettingRow {
  id: RowId;
  label: string;
  description?: string;
  words: readonly string[];
  expert?: boolean;
}

const row = (id: RowId, label: string, description: string | undefined, words: string[], expert = false): SettingRow =>
  expert ? { id, label, description, words, expert } : { id, label, description, words };

export const SETTING_ROWS: readonly SettingRow[] = [
  row(
    "language",
    textKey("언어"),
    textKey("메뉴와 화면에 쓰는 언어예요. ‘자동’은 설치할 때 고른 언어, 없으면 Windows 언어를 따라요"),
    ["language", "언어", "한국어", "English", "日本語", "中文", "简体中文", "lang"],
  ),
  row(
    "startMode",
    textKey("시작 화면"),
    textKey("Quen을 열었을 때 처음 보이는 화면이에요. 오른쪽 클릭 메뉴 › 환경에서도 바꿀 수 있어요"),
    ["홈", "바로 플레이어", "플레이어", "팟플레이어", "tv", "라디오", "start", "화면 구성"],
  ),
  row(
    "resume",
    textKey("다시 열 때"),
    textKey("보던 영상을 다시 열면 어디서 시작할지 정해요. 홈의 ‘다시 보기’와 ‘이어 보기’ 단추는 언제나 멈춘 곳부터 재생해요"),
    ["resume", "이어", "이어보기", "처음부터", "다시 보기", "보던 곳"],
  ),
  row(
    "defaultPlayer",
    textKey("Quen을 기본 플레이어로"),
    textKey(
      "누르면 Windows 설정의 Quen 화면이 열려요. 맨 위 ‘기본값으로 설정’ 한 번이면 영상·음악·재생 목록이 모두 Quen으로 열리고, 탐색기 오른쪽 클릭에 ‘Quen으로 재생’도 생겨요",
    ),
    ["연결 프로그램", "default", "기본 앱", "파일 연결", "확장자", "탐색기"],
  ),
  row("autoplayNext", textKey("다음 파일 자동 재생"), textKey("한 편이 끝나면 같은 폴더의 다음 파일을 이어서 틀어요"), [
    "연속 재생",
    "playlist",
  ]),
  row(
    "rememberWindow",
    textKey("창 크기와 위치 기억"),
    textKey("다음에 열 때 마지막으로 둔 크기와 자리에서 시작해요. 최대화했다면 최대화로 열려요"),
    ["창", "크기", "위치", "window", "size", "position", "모니터", "최대화"],
  ),
  row(
    "autoplayDelay",
    textKey("다음 화까지"),
    textKey("한 편이 끝나고 다음 파일이 시작되기 전에 기다리는 시간이에요. 그동안 ‘취소’할 수 있어요"),
    ["다음 화", "카운트다운", "자동 재생", "연속 재생", "next", "countdown"],
  ),
  row(
    "backup",
    textKey("설정 백업"),
    textKey("설정, 책갈피, 오프닝·엔딩 건너뛰기를 파일 하나로 저장하거나 불러와요. 다른 PC로 옮길 때 쓰세요"),
    ["백업", "내보내기", "가져오기", "복원", "이사", "backup", "export", "import", "포터블"],
  ),
  row("hwdec", textKey("화질"), textKey("내 PC와 화면에 맞춰 가장 좋은 방식을 고릅니다"), [
    "하드웨어 가속",
    "디코딩",
    "hwdec",
    "gpu",
  ]),
  row(
    "enhance",
    textKey("화질 향상 (RTX/인텔 업스케일)"),
    textKey("작은 영상을 창 크기에 맞게 그래픽 카드로 선명하게 키워요. 지원하지 않는 PC에선 자동으로 꺼져요"),
    ["rtx", "vsr", "super resolution", "업스케일", "업스케일링", "선명", "nvidia", "인텔", "intel", "d3d11vpp"],
    true,
  ),
  row("eq", textKey("이퀄라이저"), textKey("10밴드로 음색을 바꿔요. 재생 중 막대의 이퀄라이저 단추로도 열 수 있어요"), [
    "eq",
    "음색",
    "저음",
    "베이스",
    "보컬",
    "프리셋",
    "equalizer",
  ]),
  row("normalizeVolume", textKey("소리 크기 고르게"), textKey("작은 대사와 큰 효과음의 차이를 줄여요"), [
    "음량",
    "노멀라이즈",
    "볼륨",
    "normalize",
  ]),
  row("keepPitch", textKey("목소리 높이 유지"), textKey("빨리 감아도 목소리가 높아지지 않아요"), ["피치", "속도", "pitch"]),
  row(
    "autoSubtitles",
    textKey("자막 자동으로 찾기"),
    textKey("영상과 이름이 같은 자막(SMI·SRT·ASS)을 옆이나 Subs 폴더에서 찾아 불러와요. 여러 언어가 든 SMI는 언어별로 나눠요"),
    ["smi", "srt", "자막"],
  ),
  row(
    "subStyle",
    textKey("자막 모양"),
    textKey("글꼴, 색, 테두리·배경 상자, 위치를 정해요. 재생 중 자막 패널(S)에서도 바꿀 수 있어요"),
    ["글꼴", "폰트", "색", "테두리", "외곽선", "배경", "위치", "굵게", "ass", "자막 스타일"],
  ),
  row(
    "subDict",
    textKey("단어 사전"),
    textKey(
      "대사 목록에서 단어를 두 번 누르면 복사하고 이 사전에서 찾아요. ‘끔’은 복사만 해요. 재생 중 오른쪽 클릭 › 자막 › 현재 자막 복사도 있어요",
    ),
    ["사전", "단어", "복사", "클립보드", "다음 사전", "네이버", "구글", "dictionary", "copy", "영어 공부"],
  ),
  row(
    "nowMode",
    textKey("지금 재생 표시"),
    textKey("음악을 들을 때 곡 정보와 다음 곡·가사를 오른쪽 패널에 둘지, 위쪽 띠에 작게 둘지 골라요"),
    ["음악", "지금 재생", "패널", "오른쪽", "위쪽", "띠", "aimp", "앨범 아트", "music"],
  ),
  row(
    "nowArt",
    textKey("앨범 아트 크기"),
    textKey("오른쪽 패널의 앨범 아트 크기예요. 패널에서 곡 정보 아래 줄을 위아래로 끌어도 바뀌고, 창이 낮으면 저절로 작아져요"),
    ["음악", "앨범 아트", "표지", "썸네일", "크기", "작게", "숨기기", "cover"],
  ),
  row("subtitleScale", textKey("자막 글자 크기"), textKey("영상 위 자막의 기본 크기예요"), ["자막 크기", "폰트", "글씨"]),
  row(
    "theme",
    textKey("테마"),
    textKey("다섯 가지 색 조합 중에서 골라요. ‘시스템’은 Windows 설정에 맞춰 미드나잇과 라떼를 오가요"),
    [
      "다크",
      "라이트",
      "밝게",
      "어둡게",
      "시스템",
      "다크 모드",
      "theme",
      "light",
      "dark",
      "미드나잇",
      "그래파이트",
      "오션",
      "라떼",
      "미스트",
      "색",
    ],
  ),
  row("keymap", textKey("단축키"), textKey("쓰던 플레이어와 같은 키로 바로 시작하세요"), [
    "팟플레이어",
    "potplayer",
    "키보드",
    "shortcut",
  ]),
  row(
    "wheel",
    textKey("마우스 휠"),
    textKey("영상 위에서 휠을 굴리면 할 일이에요. Shift를 누르면 다른 쪽, Ctrl은 속도. 재생 막대 위에선 늘 앞뒤로 움직여요"),
    ["휠", "스크롤", "wheel", "볼륨", "음량", "앞으로", "뒤로", "팟플레이어"],
  ),
  row(
    "seekStep",
    textKey("← → 건너뛰기"),
    textKey("방향키를 한 번 누를 때 움직이는 시간이에요. 원하는 초를 직접 넣어도 돼요 (재생 중 오른쪽 클릭 › 이동에서도)"),
    ["건너뛰기", "이동 간격", "방향키", "화살표", "스킵", "skip", "seek", "5초", "10초", "앞으로", "뒤로", "팟플레이어"],
  ),
  row(
    "seekStepMore",
    textKey("Shift · Ctrl · 휠 간격"),
    textKey("Shift+← →는 짧게, Ctrl+← →는 길게 움직여요. 휠은 ‘앞뒤 이동’으로 쓸 때 한 칸에 움직이는 시간이에요"),
    ["건너뛰기", "이동 간격", "shift", "ctrl", "휠", "wheel", "1초", "1분", "30초"],
    true,
  ),
  row("keyList", textKey("자주 쓰는 키"), undefined, ["단축키", "키보드"]),
  row(
    "kboxApiKey",
    textKey("KBOX 키"),
    textKey("비워 두면 Quen에 들어 있는 키를 써요. KBOX에서 새 키를 받았을 때만 넣으세요"),
    ["kbox", "키", "api", "라이브", "서버"],
    true,
  ),
  row(
    "opensubtitlesApiKey",
    textKey("OpenSubtitles 키"),
    textKey("opensubtitles.com에서 받은 API 키를 넣으면 자막 찾기가 OpenSubtitles에서도 찾아요. 비워 두면 Quen 기본값을 써요"),
    ["opensubtitles", "자막 찾기", "자막 검색", "api", "키", "다운로드"],
    true,
  ),
  row(
    "liveClick",
    textKey("채널을 누르면"),
    textKey(
      "라이브 TV에서 채널을 누를 때 가운데 화면에서 바로 볼지, 바로 크게 볼지 정해요. 가운데에서 보다가 한 번 더 누르면 끊김 없이 크게 봐요",
    ),
    ["라이브", "tv", "티비", "채널", "미리보기", "미리 보기", "크게 보기", "전체 화면", "preview", "live"],
  ),
  row("radioFavorites", textKey("즐겨찾는 라디오"), textKey("하트를 누른 방송이 홈 화면 맨 위에 보여요"), ["라디오", "즐겨찾기"]),
  row("onlineVideo", textKey("온라인 영상"), textKey("YouTube 등 주소 재생에 필요한 yt-dlp를 내려받아요"), [
    "유튜브",
    "youtube",
    "yt-dlp",
    "주소",
    "url",
    "온라인",
  ]),
  row("storageUsage", textKey("사용 중인 공간"), textKey("저장한 팟캐스트 에피소드와 미리보기 캐시를 비울 수 있어요"), [
    "용량",
    "디스크",
    "다운로드",
    "오프라인",
    "캐시",
    "storage",
  ]),
  row(
    "clearHistory",
    textKey("기록 지우기"),
    textKey("최근 본 목록과 이어보기 위치를 모두 지워요"),
    ["히스토리", "history", "삭제", "개인정보"],
    true,
  ),
  row("version", textKey("버전"), textKey("tarnwick 다운로드 페이지의 최신 버전과 비교해요"), [
    "정보",
    "about",
    "업데이트",
    "최신",
    "update",
    "새 버전",
  ]),
  row("author", textKey("만든 곳"), textKey("tarnwick · tarnwick.net"), ["탄윅", "tarnwick", "블로그", "제작자", "홈페이지"]),
  row("download", textKey("다운로드 페이지"), textKey("새 버전과 변경 내역을 여기서 받아요"), [
    "다운로드",
    "배포",
    "설치 파일",
    "quen-player",
  ]),
  row("engine", textKey("재생 엔진"), textKey("libmpv와 FFmpeg로 재생하고, GTK·WebKitGTK 셸과 Svelte로 화면을 그려요"), [
    "mpv",
    "ffmpeg",
    "오픈소스",
    "라이선스",
    "license",
    "lgpl",
  ]),
  row(
    "logFolder",
    textKey("로그 폴더 열기"),
    textKey("문제를 알려 주실 때 이 폴더의 quen.log 파일을 함께 보내 주세요"),
    ["로그", "log", "오류", "문의", "지원", "crash", "버그"],
    true,
  ),
];

const BY_ID = new Map(SETTING_ROWS.map((r) => [r.id, r]));

export function rowOf(id: RowId): SettingRow {
  return BY_ID.get(id)!;
}

export interface SettingGroup {
  // A text key, or a name shown as written when `literal` is set.
  title: string;
  literal?: boolean;
  rows: readonly RowId[];
}

export interface SettingCategory {
  id: string;
  label: string;
  groups: readonly SettingGroup[];
}

const group = (title: string, rows: RowId[], literal = false): SettingGroup =>
  literal ? { title, rows, literal } : { title, rows };

export const SETTING_CATEGORIES: readonly SettingCategory[] = [
  {
    id: "general",
    label: textKey("일반"),
    groups: [
      group(textKey("화면 구성"), ["language", "startMode"]),
      group(textKey("시작"), ["defaultPlayer", "resume", "rememberWindow"]),
      group(textKey("화질과 소리"), ["hwdec", "normalizeVolume", "keepPitch"]),
      group(textKey("모양과 조작"), ["theme", "keymap", "seekStep", "wheel"]),
    ],
  },
  {
    id: "playback",
    label: textKey("재생@@category"),
    groups: [
      group(textKey("재생@@category"), ["resume", "autoplayNext", "autoplayDelay", "keepPitch", "onlineVideo"]),
      group(textKey("건너뛰기"), ["seekStep", "seekStepMore"]),
    ],
  },
  {
    id: "subs",
    label: textKey("자막"),
    groups: [
      group(textKey("자막"), ["autoSubtitles", "subtitleScale", "subDict", "opensubtitlesApiKey"]),
      group(textKey("모양"), ["subStyle"]),
    ],
  },
  { id: "audio", label: textKey("소리"), groups: [group(textKey("소리"), ["eq", "normalizeVolume", "keepPitch"])] },
  {
    id: "display",
    label: textKey("화면"),
    groups: [
      group(textKey("화면 구성"), ["language", "startMode"]),
      group(textKey("화면"), ["hwdec", "enhance", "theme", "rememberWindow"]),
    ],
  },
  {
    id: "keys",
    label: textKey("단축키"),
    groups: [group(textKey("단축키"), ["keymap", "seekStep", "seekStepMore", "wheel", "keyList"])],
  },
  { id: "music", label: textKey("음악"), groups: [group(textKey("지금 재생"), ["nowMode", "nowArt"])] },
  {
    id: "media",
    label: textKey("라디오·팟캐스트"),
    groups: [group(textKey("라디오·라이브 TV"), ["radioFavorites", "liveClick", "kboxApiKey"])],
  },
  {
    id: "storage",
    label: textKey("저장 공간"),
    groups: [
      group(textKey("저장 공간"), ["storageUsage"]),
      group(textKey("백업"), ["backup"]),
      group(textKey("기록"), ["clearHistory"]),
    ],
  },
  {
    id: "about",
    label: textKey("정보"),
    groups: [group("Quen", ["version", "author", "download", "engine", "logFolder"], true)],
  },
];

export const WIDE_ROWS: ReadonlySet<RowId> = new Set(["kboxApiKey", "opensubtitlesApiKey", "keyList"]);
export const STACKED_ROWS: ReadonlySet<RowId> = new Set(["theme", "startMode", "subStyle", "seekStep", "seekStepMore"]);

export const EXPERT_STORAGE_KEY = "quen.settings.expert";

export function categoryOf(id: string | null | undefined): SettingCategory {
  return SETTING_CATEGORIES.find((c) => c.id === id) ?? SETTING_CATEGORIES[0]!;
}

// A group as the screen shows it: its key for the list, its title as text, its rows.
export interface ShownGroup {
  key: string;
  title: string;
  rows: SettingRow[];
}

export type Translate = (key: string) => string;

const titleOf = (g: SettingGroup, t: Translate) => (g.literal ? g.title : t(g.title));

// The groups of a category at a detail level; groups left without rows are dropped.
export function groupsFor(categoryId: string, expert: boolean, t: Translate): ShownGroup[] {
  const category = categoryOf(categoryId);
  return category.groups.flatMap((g) => {
    const rows = g.rows.map(rowOf).filter((r) => expert || !r.expert);
    return rows.length === 0 ? [] : [{ key: `${category.id}/${g.title}`, title: titleOf(g, t), rows }];
  });
}

// Every row that matches the query, once, in the first group where it matched; a group's title
// names its category and itself. Expert rows take part at both levels.
export function searchRows(query: string, t: Translate): ShownGroup[] {
  const whole = rowsMatching(t, (...texts) => matchesAny(query, ...texts));
  const words = query.trim().split(/\s+/u);
  if (whole.length > 0 || words.length < 2) return whole;
  // Nothing holds the whole query: each word may be found in a text of its own ("subtitle size"
  // in "Subtitle text size"), as the search words of most rows are written in Korean only.
  return rowsMatching(t, (...texts) => words.every((word) => matchesAny(word, ...texts)));
}

function rowsMatching(t: Translate, matches: (...texts: Array<string | undefined>) => boolean): ShownGroup[] {
  const taken = new Set<RowId>();
  const shown: ShownGroup[] = [];
  for (const category of SETTING_CATEGORIES) {
    const categoryTexts = [stripContext(category.label), t(category.label)];
    for (const g of category.groups) {
      const groupTexts = g.literal ? [g.title] : [stripContext(g.title), t(g.title)];
      const rows = g.rows.map(rowOf).filter((r) => {
        if (taken.has(r.id)) return false;
        const texts = [
          stripContext(r.label),
          t(r.label),
          r.description && stripContext(r.description),
          r.description && t(r.description),
          ...groupTexts,
          ...categoryTexts,
          ...r.words,
        ];
        const hit = matches(...texts);
        if (hit) taken.add(r.id);
        return hit;
      });
      if (rows.length > 0)
        shown.push({ key: `${category.id}/${g.title}`, title: `${t(category.label)} › ${g.literal ? g.title : t(g.title)}`, rows });
    }
  }
  return shown;
}

export function hasExpertRows(categoryId: string): boolean {
  return categoryOf(categoryId).groups.some((g) => g.rows.some((id) => rowOf(id).expert));
}

// The note under a category's groups in the simple level.
export function noteFor(categoryId: string): { text: string; showExpert: boolean } {
  return hasExpertRows(categoryId)
    ? { text: textKey("이 분류의 나머지 항목은 ‘전문가’에 있어요."), showExpert: true }
    : {
        text: textKey(
          "화질 세부 조정, KBOX 키, 기록 지우기 같은 고급 항목은 ‘전문가’에 있어요. 건드리지 않아도 가장 좋은 값으로 맞춰져 있습니다.",
        ),
        showExpert: false,
      };
}

export function readExpert(storage: Pick<Storage, "getItem"> | undefined = globalStorage()): boolean {
  try {
    return storage?.getItem(EXPERT_STORAGE_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeExpert(expert: boolean, storage: Pick<Storage, "setItem"> | undefined = globalStorage()): void {
  try {
    storage?.setItem(EXPERT_STORAGE_KEY, expert ? "1" : "0");
  } catch {
    // the level holds for this screen only
  }
}

function globalStorage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

// The option shown for a stored number: the first of the closest, so a tie keeps the earlier one.
export function nearestOption(options: readonly number[], value: number): number {
  let best = options[0]!;
  for (const option of options) if (Math.abs(option - value) < Math.abs(best - value)) best = option;
  return best;
}
