// The look of the console's form inputs and labels, shared by the field components.
export const inputClass =
  'mt-1 block w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm text-gray-900 placeholder-gray-400 focus:border-primary-500 focus:ring-2 focus:ring-primary-500/30 focus:outline-none dark:border-gray-600 dark:bg-gray-700 dark:text-white dark:placeholder-gray-500'
export const labelClass = 'block text-sm font-medium text-gray-700 dark:text-gray-300'
