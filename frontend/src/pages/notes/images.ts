// Images pasted or dropped into a note go to the notes folder's assets through the back
// end, which answers with the path the note links to.
import { toastFailure } from "../../components/ui/toaster";
import { convertFileSrc, invoke } from "../../ipc";
import { IMAGE_TYPES, imageFiles, noteImageSrc } from "../../lib/notes";

/** Saves one image; its relative path, or null after telling the user. */
export async function saveImage(file: File): Promise<string | null> {
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    return await invoke<string>("note_save_image", bytes, { headers: { "x-extension": IMAGE_TYPES[file.type] } });
  } catch (e) {
    toastFailure("无法保存图片", e);
    return null;
  }
}

/** Each file in order; the paths of those saved. */
export async function saveImages(files: File[]): Promise<string[]> {
  const paths: string[] = [];
  for (const file of files) {
    const path = await saveImage(file);
    if (path !== null) paths.push(path);
  }
  return paths;
}

/** Where the web view loads a note's image from. */
export const noteImageUrl = (address: string) => noteImageSrc(address, (path) => convertFileSrc(path, "note"));

/**
 * The images a paste carries, or null when it carries none and the paste goes on as
 * usual. An image copied in another program comes as files or file items of the event's
 * data, except in WebKitGTK: there the event's data is empty and the image is read from
 * the clipboard, which the page may do while it handles the paste. Left to itself,
 * WebKitGTK pastes such an image as a `blob:` address that ends with the page.
 */
export function pastedImages(data: DataTransfer): Promise<File[]> | null {
  const files = imageFiles(data.files);
  if (files.length) return Promise.resolve(files);
  const items = imageFiles([...data.items].flatMap((item) => item.getAsFile() ?? []));
  if (items.length) return Promise.resolve(items);
  if (data.types.length > 0 || !navigator.clipboard?.read) return null;
  return clipboardImages();
}

async function clipboardImages(): Promise<File[]> {
  try {
    const files: File[] = [];
    for (const item of await navigator.clipboard.read()) {
      const type = item.types.find((t) => t in IMAGE_TYPES);
      if (type) files.push(new File([await item.getType(type)], "pasted", { type }));
    }
    return files;
  } catch (e) {
    toastFailure("无法读取剪贴板中的图片", e);
    return [];
  }
}
