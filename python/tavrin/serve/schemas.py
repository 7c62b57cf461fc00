"""Request and response models of the HTTP API (they also make the OpenAPI page)."""

from __future__ import annotations

from typing import Annotated, Literal

from pydantic import BaseModel, ConfigDict, Field

__all__ = [
    "AudioItem",
    "ImageItem",
    "ImagePart",
    "Match",
    "MixedRequest",
    "ModerationsRequest",
    "ModerationsResponse",
    "Record",
    "Results",
    "TextItem",
    "TextPart",
    "TextRequest",
]


class TextRequest(BaseModel):
    """One text, or a batch of texts judged in order."""

    model_config = ConfigDict(extra="forbid", json_schema_extra={"examples": [{"input": ["enta 7mar", "hello"]}]})

    input: str | list[str] = Field(description="a message, or a list of messages (one result each, in order)")
    explain: bool = Field(default=False, description="add each text result's keyword matches (see Record.matches)")


class TextItem(BaseModel):
    model_config = ConfigDict(extra="forbid")

    type: Literal["text"]
    text: str
    id: str | None = Field(default=None, description="echoed in the result's id")


class ImageItem(BaseModel):
    model_config = ConfigDict(extra="forbid")

    type: Literal["image"]
    data: str = Field(description="the image file's bytes, base64")
    id: str | None = None


class AudioItem(BaseModel):
    model_config = ConfigDict(extra="forbid")

    type: Literal["audio"]
    data: str = Field(description="the audio file's bytes, base64")
    id: str | None = None


Item = Annotated[TextItem | ImageItem | AudioItem, Field(discriminator="type")]


class MixedRequest(BaseModel):
    """A batch of texts, images and audio clips; one result each, in order."""

    model_config = ConfigDict(extra="forbid")

    inputs: list[Item]
    explain: bool = Field(default=False, description="add each text result's keyword matches (see Record.matches)")


class TextDetails(BaseModel):
    flagged: bool
    matched_pattern: str


class VisualDetails(BaseModel):
    flagged: bool
    skin_percentage: float


class AudioDetails(BaseModel):
    flagged: bool
    corrupted: bool
    bpm: float
    music_probability: float | None = Field(
        default=None, description="the music detector's probability that the clip is music; only with --music-detector"
    )


class KnownContent(BaseModel):
    """The bank entry a known image matched (only with --hash-bank)."""

    bank: str
    label: str
    source: str
    distance: int = Field(description="Hamming distance between the image's PDQ hash and the entry's")


class Match(BaseModel):
    """One keyword occurrence in a text: ``start``/``end`` are code-point offsets into it."""

    keyword: str
    start: int
    end: int
    text: str = Field(description="the original span, message[start:end]")


class Record(BaseModel):
    """One judged item: the same fields as a ``tavrin scan --json`` line."""

    path: str | None
    line: int | None
    id: str | None
    medium: Literal["text", "image", "audio"] | None
    is_safe: bool | None
    risk_score: float | None
    violation_type: str | None
    text: TextDetails | None
    visual: VisualDetails | None
    audio: AudioDetails | None
    known_content: KnownContent | None = Field(
        default=None, description="the bank entry a known image matched; only with --hash-bank"
    )
    error: str | None = Field(description="why the item could not be judged; null when it was")
    matches: list[Match] | None = Field(
        default=None, description="with explain: every keyword match of a judged text (absent otherwise)"
    )


class Results(BaseModel):
    results: list[Record]
    count: int
    flagged: int
    errors: int


# ---------------------------------------------------------------- hosted-moderation shape


class TextPart(BaseModel):
    type: Literal["text"]
    text: str


class ImageURL(BaseModel):
    url: str = Field(description="a data: URL (base64 or percent-encoded); remote URLs are refused")


class ImagePart(BaseModel):
    type: Literal["image_url"]
    image_url: ImageURL | str


Part = Annotated[TextPart | ImagePart, Field(discriminator="type")]


class ModerationsRequest(BaseModel):
    """The request of the hosted moderation endpoint: a string, strings, or one multimodal input."""

    input: str | list[str] | list[Part]
    model: str | None = Field(default=None, description="accepted for compatibility; ignored")


class ModerationResult(BaseModel):
    flagged: bool
    categories: dict[str, bool]
    category_scores: dict[str, float]
    category_applied_input_types: dict[str, list[Literal["text", "image"]]]


class ModerationsResponse(BaseModel):
    id: str
    model: str
    results: list[ModerationResult]
